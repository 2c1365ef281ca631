// Where the component runs host code: every completion handler, read callback and removal
// callback, recorded as a host records it, through the binary interface of the component loaded
// with dlopen, while local ports (pseudo-terminals) and a network port (a real ser2net) are
// listed, connected to, written to and unplugged, with and without a main view. None may run on
// the reactor's thread, which waits on the descriptors of every device: host code there (a
// callback that takes an interpreter's lock, say) would hold up every device's input and output
// for as long as it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.hpp"
#include "platform/runtime/thread_pool.h"
#include "tests/support/ser2net.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

/// Every call of host code, by kind, with whether it ran on the reactor's thread.
class HostCalls {
  public:
    void record(const std::string& kind) {
        const bool reactor = Platform::on_reactor_thread();
        // Notified under the lock: the waiter may end the test, and with it this record, as soon
        // as it sees the count.
        std::lock_guard lock(mutex_);
        ++counts_[kind];
        if (reactor) {
            on_reactor_.push_back(kind);
        }
        changed_.notify_all();
    }

    std::size_t count(const std::string& kind) {
        std::lock_guard lock(mutex_);
        return counts_[kind];
    }

    std::vector<std::string> on_reactor() {
        std::lock_guard lock(mutex_);
        return on_reactor_;
    }

    /// Waits until `kind` was called `n` times, running `pump` (the main view's queue, on its
    /// thread) between looks; answers whether it was, within a generous deadline.
    bool wait_for(const std::string& kind, std::size_t n, const std::function<void()>& pump) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (counts_[kind] >= n) {
                    return true;
                }
                if (std::chrono::steady_clock::now() > until) {
                    return false;
                }
                if (!pump) {
                    changed_.wait_for(lock, 20ms);
                    continue;
                }
            }
            pump();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::size_t> counts_;
    std::vector<std::string> on_reactor_;
};

// Whether a main view exists, and whether the host thread that calls the component is its
// thread.
enum class View { none, caller_is_its_thread, caller_is_another_thread };

struct Case {
    const char* what;
    View view;
};

class HostThreads : public ::testing::TestWithParam<Case> {
  protected:
    HostThreads() {
        folder.add("first", first);
        folder.add("second", second);
    }

    VirtualPortsFolder folder;
    PtyPair first;
    PtyPair second;
    PtyPair served;
    Ser2net server{served, false};
    NetworkPortsSetting setting{server.url()};
    corvane::component_library library{CORVANE_COMPONENT_PATH};
    // Shared with every host object made from it: a call that comes late (after a failed wait)
    // still finds it.
    std::shared_ptr<HostCalls> calls = std::make_shared<HostCalls>();

    // Waits for the operation through a completion handler of the host's own, which records its
    // call, and answers the operation's value.
    template <class Abi>
    auto finish(corvane::async_operation<Abi> operation, const std::string& kind,
                const std::function<void()>& pump) {
        // A finished operation calls the handler inside on_completed.
        const std::size_t before = calls->count(kind);
        operation.on_completed([calls = calls, kind](AsyncStatus) { calls->record(kind); });
        EXPECT_TRUE(calls->wait_for(kind, before + 1, pump)) << kind << " did not complete";
        return operation.get();
    }

    // The host's session: the listings end with the network port (their last open is the
    // network's), one connection to each kind of port, a line written each way, and an unplug of
    // both. `pump` runs the main view's queue when the calling thread is its thread.
    void session(bool view, const std::function<void()>& pump) {
        auto network = corvane::usb::activate(library);
        auto local = corvane::usb::activate(library);
        for (auto* usb : {&network, &local}) {
            usb->register_read_callback(
                [calls = calls](std::u16string_view) { calls->record("read"); });
            usb->register_device_removed_callback([calls = calls] { calls->record("removed"); });
        }
        const std::string network_key = "Port: " + server.url();
        const std::string local_key = "Port: " + first.slave_path();
        corvane::device_map map;
        for (int round = 0; round < 3; ++round) {
            map = finish(network.get_device_list(), "listed", pump);
            ASSERT_EQ(map.size(), 3u);
            EXPECT_EQ(map.entries().back().first, network_key);
        }
        const auto connected_network =
            finish(network.connect(*map.lookup(network_key)), "connected", pump);
        ASSERT_TRUE(connected_network.succeeded()) << connected_network.message();
        const auto connected_local =
            finish(local.connect(*map.lookup(local_key)), "connected", pump);
        ASSERT_TRUE(connected_local.succeeded()) << connected_local.message();

        EXPECT_TRUE(finish(network.write("to the network"), "written", pump).succeeded());
        EXPECT_TRUE(finish(local.write("to the pty"), "written", pump).succeeded());
        EXPECT_EQ(served.read(15), "to the network\n");
        EXPECT_EQ(first.read(11), "to the pty\n");

        // A listing while both are connected: the network port's open fails at once (it is held),
        // the other local port's succeeds.
        finish(local.get_device_list(), "listed", pump);

        served.write("from the network\n");
        first.write("from the pty\n");
        if (view) {
            EXPECT_TRUE(calls->wait_for("read", 2, pump));
        }
        server.stop();
        first.close_master();
        if (view) {
            EXPECT_TRUE(calls->wait_for("removed", 2, pump));
        }
        finish(local.get_device_list(), "listed", pump);
        network.disconnect();
        local.disconnect();
    }
};

TEST_P(HostThreads, NoHostCodeRunsOnTheReactorsThread) {
    const Case& c = GetParam();
    std::optional<corvane::main_view> view;
    if (c.view != View::none) {
        view.emplace();
    }
    const auto pump = [&] { view->pump_for(10ms); };
    switch (c.view) {
        case View::none:
            session(false, nullptr);
            break;
        case View::caller_is_its_thread:
            session(true, pump);
            break;
        case View::caller_is_another_thread: {
            // The host's worker thread calls the component; this thread only pumps the view.
            std::atomic<bool> ended{false};
            std::thread host([&] {
                session(true, nullptr);
                ended.store(true);
            });
            const auto until = std::chrono::steady_clock::now() + 120s;
            while (!ended.load() && std::chrono::steady_clock::now() < until) {
                pump();
            }
            host.join();
            break;
        }
    }
    EXPECT_EQ(calls->count("listed"), 5u);
    EXPECT_EQ(calls->count("connected"), 2u);
    EXPECT_EQ(calls->count("written"), 2u);
    if (c.view != View::none) {
        EXPECT_EQ(calls->count("read"), 2u);
        EXPECT_EQ(calls->count("removed"), 2u);
    }
    EXPECT_EQ(calls->on_reactor(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Views, HostThreads,
    ::testing::Values(Case{"NoMainView", View::none},
                      Case{"CallerOnTheMainView", View::caller_is_its_thread},
                      Case{"CallerBesideTheMainView", View::caller_is_another_thread}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace Corvane::Testing
