// The ports' survey for hosts (include/corvane/port_survey.h), over the device sources' survey,
// the network ports' configuration and the terminal policy.

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/port_survey.h"
#include "platform/abi/com_object.h"
#include "platform/devices/network_survey.h"
#include "platform/devices/port_survey.h"
#include "platform/runtime/export.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Abi {
namespace {

namespace tty_policy = Platform::tty_policy;

// An array of records and the text of their strings in one block of memory, so that the caller
// frees everything with one CoTaskMemFree: the records first, then each string with its NUL.
template <class Record>
class record_block {
  public:
    // Both sizes are needed up front because the block never grows. The count is checked before
    // allocating, so the narrowing cast in answer() cannot lose anything.
    record_block(std::size_t records, std::size_t text) : records_(records) {
        if (records > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("too many records for a count of 32 bits");
        }
        memory_ = static_cast<char*>(CoTaskMemAlloc(records * sizeof(Record) + text));
        if (memory_ == nullptr) {
            throw std::bad_alloc();
        }
        // Turns the raw bytes from the allocator into live, initialised records, so a field that
        // the fill step leaves alone does not carry leftover memory to the host.
        for (std::size_t i = 0; i < records; ++i) {
            new (memory_ + i * sizeof(Record)) Record{};
        }
        // Characters need no alignment, so the text follows the last record without padding: two
        // records of 48 bytes put it at offset 96.
        text_ = memory_ + records * sizeof(Record);
    }
    // Frees a block that was never handed over, for instance when filling it throws. After
    // answer() the pointer is null and freeing it does nothing.
    ~record_block() { CoTaskMemFree(memory_); }
    record_block(const record_block&) = delete;
    record_block& operator=(const record_block&) = delete;

    Record& operator[](std::size_t i) noexcept { return reinterpret_cast<Record*>(memory_)[i]; }

    // Copies the string into the block's text and answers where it is.
    const char* copy(const std::string& s) noexcept {
        // Nothing checks the remaining room: the constructor's `text` must have covered each
        // string copied here. Copying "abcd" moves the position by 5, the NUL included.
        char* at = text_;
        std::memcpy(at, s.c_str(), s.size() + 1);
        text_ += s.size() + 1;
        return at;
    }

    // Hands the block to the caller.
    void answer(Record** records, std::uint32_t* count) noexcept {
        *records = reinterpret_cast<Record*>(memory_);
        *count = static_cast<std::uint32_t>(records_);
        // Ownership passes to the caller here. Without this the destructor would free the memory
        // just answered.
        memory_ = nullptr;
    }

  private:
    std::size_t records_;
    char* memory_ = nullptr;
    char* text_ = nullptr;
};

// The bytes the strings take in a block, each with its NUL.
template <class... Strings>
std::size_t text_size(const Strings&... strings) noexcept {
    // The strings "a", "bc" and "" need 2 + 3 + 1 = 6 bytes.
    return ((strings.size() + 1) + ...);
}

// Answers `found` as a block of records: `size` says how many bytes of text one element needs,
// `fill` fills its record, copying its strings into the block. Nothing for an empty list.
template <class Record, class Element, class Size, class Fill>
HRESULT answer_list(const std::vector<Element>& found, Record** records, std::uint32_t* count,
                    Size size, Fill fill) {
    // Returns without writing either location, so callers must have cleared both beforehand.
    if (found.empty()) {
        return S_OK;
    }
    // The first pass measures and the second copies, so `size` must count exactly the strings that
    // `fill` copies. One copied but not counted would be written past the end of the block.
    std::size_t text = 0;
    for (const auto& element : found) {
        text += size(element);
    }
    record_block<Record> block(found.size(), text);
    for (std::size_t i = 0; i < found.size(); ++i) {
        fill(block[i], found[i], block);
    }
    block.answer(records, count);
    return S_OK;
}

HRESULT no_location(std::u16string_view function) {
    return record_failure(E_POINTER, std::u16string(function) + u" was given no location");
}

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// new verdict. Both not_serial and a value outside the enumerators reach the final return.
Corvane_DeviceKind kind_of(tty_policy::verdict verdict) noexcept {
    switch (verdict) {
        case tty_policy::verdict::pty_slave:
            return Corvane_DeviceKind_PseudoTerminal;
        case tty_policy::verdict::serial_port:
            return Corvane_DeviceKind_SerialPort;
        case tty_policy::verdict::system_ports_off:
            return Corvane_DeviceKind_SystemPortsOff;
        case tty_policy::verdict::console:
            return Corvane_DeviceKind_Console;
        case tty_policy::verdict::not_serial:
            break;
    }
    return Corvane_DeviceKind_NotSerial;
}

}  // namespace
}  // namespace Corvane::Abi

using namespace Corvane::Abi;
namespace Platform = Corvane::Platform;

extern "C" {

// Clears both locations before testing either, which answer_list depends on for an empty survey.
// The strings point into the same block as the records, so they die when the host frees the array;
// the host must not free them one by one.
CORVANE_PLATFORM_API HRESULT CorvanePortsSurvey(Corvane_PortCandidate** candidates,
                                                uint32_t* count) {
    clear(candidates);
    clear(count);
    if (candidates == nullptr || count == nullptr) {
        return no_location(u"CorvanePortsSurvey");
    }
    try {
        using candidate = Platform::port_survey::candidate;
        // The survey's result is a temporary that lives until this whole expression ends, long
        // enough for both passes over it.
        return answer_list(
            Platform::port_survey::survey(), candidates, count,
            [](const candidate& c) { return text_size(c.id, c.name, c.node); },
            [](Corvane_PortCandidate& r, const candidate& c, auto& block) {
                // These are the same three strings that the size lambda counts. A new string field
                // has to be added to both lambdas.
                r.id = block.copy(c.id);
                r.name = block.copy(c.name);
                r.node = block.copy(c.node);
                r.device = c.device;
                r.isVirtual = c.virtual_port ? 1 : 0;
                r.isConsole = c.console ? 1 : 0;
            });
    } catch (...) {
        return record_current_exception();
    }
}

CORVANE_PLATFORM_API HRESULT CorvaneNetworkPortsGetConfigured(Corvane_NetworkPort** ports,
                                                              uint32_t* count) {
    clear(ports);
    clear(count);
    if (ports == nullptr || count == nullptr) {
        return no_location(u"CorvaneNetworkPortsGetConfigured");
    }
    try {
        using port = Platform::network_survey::port;
        return answer_list(
            Platform::network_survey::configured_ports(), ports, count,
            [](const port& p) { return text_size(p.id, p.name, p.reason); },
            [](Corvane_NetworkPort& r, const port& p, auto& block) {
                r.id = block.copy(p.id);
                r.name = block.copy(p.name);
                // An empty reason still takes one byte for its NUL, so the field then points at an
                // empty string and is not null.
                r.reason = block.copy(p.reason);
            });
    } catch (...) {
        return record_current_exception();
    }
}

// A configuration without problems answers S_OK with the locations as cleared, so a host learns
// whether there are problems from the count and not from the code.
CORVANE_PLATFORM_API HRESULT CorvaneNetworkPortsGetProblems(Corvane_NetworkPortProblem** problems,
                                                            uint32_t* count) {
    clear(problems);
    clear(count);
    if (problems == nullptr || count == nullptr) {
        return no_location(u"CorvaneNetworkPortsGetProblems");
    }
    try {
        using problem = Platform::network_survey::problem;
        return answer_list(
            Platform::network_survey::configuration_problems(), problems, count,
            [](const problem& p) { return text_size(p.entry, p.reason); },
            [](Corvane_NetworkPortProblem& r, const problem& p, auto& block) {
                r.entry = block.copy(p.entry);
                r.reason = block.copy(p.reason);
            });
    } catch (...) {
        return record_current_exception();
    }
}

// Answers S_OK with a string that the host frees with CoTaskMemFree, or S_FALSE when there is no
// reason to report. The location is assigned only after the copy is complete, so otherwise it
// keeps its cleared value.
CORVANE_PLATFORM_API HRESULT CorvaneNetworkPortGetRemovalReason(const char* id, char** reason) {
    clear(reason);
    if (reason == nullptr) {
        return no_location(u"CorvaneNetworkPortGetRemovalReason");
    }
    if (id == nullptr) {
        return record_failure(E_POINTER, u"CorvaneNetworkPortGetRemovalReason was given no Id");
    }
    try {
        const std::string why = Platform::network_survey::removal_reason(id);
        if (why.empty()) {
            return S_FALSE;
        }
        // The text must come from the allocator that CoTaskMemFree releases, since `why` dies with
        // this call. Running out of memory is thrown so that the handler below records it like
        // other failures.
        auto* text = static_cast<char*>(CoTaskMemAlloc(why.size() + 1));
        if (text == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(text, why.c_str(), why.size() + 1);
        *reason = text;
        return S_OK;
    } catch (...) {
        return record_current_exception();
    }
}

// The caller passes the system ports switch instead of having it read here, so a host can ask how
// a device would be classed under either setting; any nonzero value means on. The kind is
// NotSerial before the classification runs, and stays so if that throws.
CORVANE_PLATFORM_API HRESULT CorvaneDeviceClassify(uint64_t device, int32_t systemPorts,
                                                   Corvane_DeviceKind* kind) {
    if (kind == nullptr) {
        return no_location(u"CorvaneDeviceClassify");
    }
    *kind = Corvane_DeviceKind_NotSerial;
    try {
        *kind = kind_of(tty_policy::classify(static_cast<dev_t>(device), systemPorts != 0));
        return S_OK;
    } catch (...) {
        return record_current_exception();
    }
}

// The answer is 1 or 0 and means something only when the call returns S_OK.
CORVANE_PLATFORM_API HRESULT CorvaneSystemPortsGetEnabled(int32_t* enabled) {
    clear(enabled);
    if (enabled == nullptr) {
        return no_location(u"CorvaneSystemPortsGetEnabled");
    }
    try {
        *enabled = tty_policy::system_ports_enabled() ? 1 : 0;
        return S_OK;
    } catch (...) {
        return record_current_exception();
    }
}

// Asks about the text passed in, not about the setting now in force. A null value is refused with
// E_POINTER, while an empty string goes on to means_off and gets its answer.
CORVANE_PLATFORM_API HRESULT CorvaneSystemPortsValueMeansOff(const char* value, int32_t* off) {
    clear(off);
    if (off == nullptr) {
        return no_location(u"CorvaneSystemPortsValueMeansOff");
    }
    if (value == nullptr) {
        return record_failure(E_POINTER, u"CorvaneSystemPortsValueMeansOff was given no value");
    }
    try {
        *off = tty_policy::means_off(value) ? 1 : 0;
        return S_OK;
    } catch (...) {
        return record_current_exception();
    }
}

}  // extern "C"
