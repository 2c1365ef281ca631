/*
 * Turns the platform library's C answers into C++ values. The functions that fetch lists pass an
 * answered_list's two out-pointers to the platform, check the result, and build their own records
 * from the span before the list's destructor frees the block. A failed check throws, and the same
 * destructor then runs during unwinding. The other functions give the platform one variable to
 * fill and convert what it holds.
 */
#include "port_survey.h"

#include <cstdint>
#include <memory>
#include <span>

#include "corvane/corvane.hpp"

namespace corvane::cli {

namespace {

// A list the platform answered in one block of memory, freed with it.
template <class Record>
class answered_list {
  public:
    answered_list() = default;
    // A copy would hold the same pointer, and the block would be freed twice.
    answered_list(const answered_list&) = delete;
    answered_list& operator=(const answered_list&) = delete;
    ~answered_list() { CoTaskMemFree(records_); }

    Record** records() noexcept { return &records_; }
    std::uint32_t* count() noexcept { return &count_; }
    // The span borrows the block, so it must not outlive the list; a null pointer with a count of
    // 0 gives an empty span.
    std::span<const Record> items() const noexcept { return {records_, count_}; }

  private:
    Record* records_ = nullptr;
    std::uint32_t count_ = 0;
};

}  // namespace

std::vector<port_survey::candidate> port_survey::survey() {
    answered_list<Corvane_PortCandidate> answered;
    check(CorvanePortsSurvey(answered.records(), answered.count()));
    std::vector<candidate> found;
    for (const auto& c : answered.items()) {
        found.push_back({c.id, c.name, c.node, static_cast<dev_t>(c.device), c.isVirtual != 0,
                         c.isConsole != 0});
    }
    return found;
}

std::vector<network_survey::problem> network_survey::configuration_problems() {
    answered_list<Corvane_NetworkPortProblem> answered;
    check(CorvaneNetworkPortsGetProblems(answered.records(), answered.count()));
    std::vector<problem> found;
    for (const auto& p : answered.items()) {
        found.push_back({p.entry, p.reason});
    }
    return found;
}

std::vector<network_survey::port> network_survey::configured_ports() {
    answered_list<Corvane_NetworkPort> answered;
    check(CorvaneNetworkPortsGetConfigured(answered.records(), answered.count()));
    std::vector<port> found;
    for (const auto& p : answered.items()) {
        found.push_back({p.id, p.name, p.reason});
    }
    return found;
}

std::string network_survey::removal_reason(const std::string& id) {
    char* reason = nullptr;
    check(CorvaneNetworkPortGetRemovalReason(id.c_str(), &reason));
    // Owns the block before the string is built, so that it is freed even if that allocation
    // throws; a null reason skips the free and gives an empty string.
    const std::unique_ptr<char, decltype(&CoTaskMemFree)> owned(reason, &CoTaskMemFree);
    return reason ? std::string(reason) : std::string();
}

tty_policy::verdict tty_policy::classify(dev_t device, bool system_ports) {
    Corvane_DeviceKind kind = Corvane_DeviceKind_NotSerial;
    check(CorvaneDeviceClassify(device, system_ports ? 1 : 0, &kind));
    switch (kind) {
        case Corvane_DeviceKind_PseudoTerminal:
            return verdict::pty_slave;
        case Corvane_DeviceKind_SerialPort:
            return verdict::serial_port;
        case Corvane_DeviceKind_SystemPortsOff:
            return verdict::system_ports_off;
        case Corvane_DeviceKind_Console:
            return verdict::console;
        // A kind without a case of its own, NotSerial included, ends here.
        default:
            return verdict::not_serial;
    }
}

bool tty_policy::system_ports_enabled() {
    std::int32_t enabled = 1;
    check(CorvaneSystemPortsGetEnabled(&enabled));
    return enabled != 0;
}

bool tty_policy::means_off(std::string_view value) {
    // A string_view need not end in a null byte, which c_str() guarantees.
    const std::string text(value);
    std::int32_t off = 0;
    check(CorvaneSystemPortsValueMeansOff(text.c_str(), &off));
    return off != 0;
}

}  // namespace corvane::cli
