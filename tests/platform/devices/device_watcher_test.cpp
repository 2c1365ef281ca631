// DeviceWatcher removal notices for virtual ports on real pseudo-terminals.

#include "platform/devices/device_watcher.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/devices/device_information.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/serial_device.h"
#include "tests/support/await.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::narrow;
using Testing::PtyPair;
using Testing::VirtualPortsFolder;

// Collects the notices of one watcher. The record lives as long as any handler made from it: a
// watcher does not wait for a notice in progress when it stops, so a late notice may still arrive
// while the test ends.
class Notices {
  public:
    DeviceWatcher::RemovedHandler handler() {
        return [state = state_](std::shared_ptr<DeviceWatcher> sender,
                                std::shared_ptr<DeviceInformationUpdate> update) {
            const int inside = ++state->inside;
            std::lock_guard lock(state->mutex);
            state->max_inside = std::max(state->max_inside, inside);
            state->ids.push_back(narrow(update->Id()));
            state->on_worker = state->on_worker && on_worker_thread();
            // Held weakly: the record must not keep the watcher running after the test let go.
            state->sender = sender;
            state->changed.notify_all();
            --state->inside;
        };
    }

    // Waits until `count` notices arrived; answers what arrived by then.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, deadline, [&] { return state_->ids.size() >= count; });
        return state_->ids;
    }
    std::vector<std::string> ids() {
        std::lock_guard lock(state_->mutex);
        return state_->ids;
    }
    bool all_on_worker() {
        std::lock_guard lock(state_->mutex);
        return state_->on_worker;
    }
    int max_inside() {
        std::lock_guard lock(state_->mutex);
        return state_->max_inside;
    }
    std::shared_ptr<DeviceWatcher> sender() {
        std::lock_guard lock(state_->mutex);
        return state_->sender.lock();
    }

  private:
    struct state {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> ids;
        bool on_worker = true;
        std::atomic<int> inside{0};
        int max_inside = 0;
        std::weak_ptr<DeviceWatcher> sender;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

class DeviceWatcherTest : public ::testing::Test {
  protected:
    std::shared_ptr<DeviceWatcher> make_watcher() {
        auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
        watcher->Removed(notices.handler());
        return watcher;
    }

    VirtualPortsFolder folder;
    Notices notices;
};

TEST_F(DeviceWatcherTest, DeletedEntryIsReportedWithItsId) {
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    auto watcher = make_watcher();
    watcher->Start();
    folder.remove("board");
    EXPECT_EQ(notices.wait_for(1), std::vector<std::string>{id});
    EXPECT_TRUE(notices.all_on_worker());
    EXPECT_EQ(notices.sender(), watcher);
    // Reported once.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(notices.ids().size(), 1u);
}

// The far end of the pty closes (the adapter is unplugged): the kernel removes /dev/pts/N, and the
// entry that led to it is reported, also while the device is open.
TEST_F(DeviceWatcherTest, ClosedPtyIsReportedWithTheEntryId) {
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    auto device = Testing::result_of(SerialDevice::FromIdAsync(Testing::u16(id)));
    ASSERT_NE(device, nullptr);
    auto watcher = make_watcher();
    watcher->Start();
    pty.close_master();
    EXPECT_EQ(notices.wait_for(1), std::vector<std::string>{id});
}

// A pty number is reused at once by the next pty opened. The removal still counts, even when a
// new pty takes the number before the watcher looks. (Whether the watcher looks before or after
// is up to the scheduler, so several ports go this way, each replaced at once.)
TEST_F(DeviceWatcherTest, ClosedPtyIsReportedEvenWhenItsNumberIsReusedAtOnce) {
    constexpr int ports = 8;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::set<std::string> ids;
    for (int i = 0; i < ports; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ids.insert(folder.add("port" + std::to_string(i), *ptys.back()));
    }
    auto watcher = make_watcher();
    watcher->Start();
    int reused = 0;
    std::vector<std::unique_ptr<PtyPair>> successors;
    for (auto& pty : ptys) {
        const std::string old_path = pty->slave_path();
        pty.reset();
        successors.push_back(std::make_unique<PtyPair>());
        reused += successors.back()->slave_path() == old_path;
    }
    const auto seen = notices.wait_for(ports);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), ids);
    if (reused == 0) {
        GTEST_SKIP() << "the kernel reused no pty number this time";
    }
}

// A device nobody holds open vanishes when its pty closes: the kernel deletes its inode. (While
// another program holds the slave, the inode lives on until it lets go; this process learns of
// the hang-up only for a device it holds itself.)
TEST_F(DeviceWatcherTest, OnlyTheVanishedDeviceIsReported) {
    PtyPair a;
    PtyPair b(false);
    folder.add("a", a);
    const std::string b_id = folder.add("b", b);
    auto watcher = make_watcher();
    watcher->Start();
    b.close_master();
    EXPECT_EQ(notices.wait_for(1), std::vector<std::string>{b_id});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(notices.ids(), std::vector<std::string>{b_id});
}

TEST_F(DeviceWatcherTest, EntryAddedAfterStartIsFollowed) {
    auto watcher = make_watcher();
    watcher->Start();
    PtyPair pty;
    const std::string id = folder.add("late", pty);
    // Give the watcher its look at the new entry before it goes again.
    std::this_thread::sleep_for(200ms);
    folder.remove("late");
    EXPECT_EQ(notices.wait_for(1), std::vector<std::string>{id});
}

// An entry pointed at another device is a removal of the device it led to. (The temporary entry
// may be reported too, if the watcher saw it appear before the rename took it away.)
TEST_F(DeviceWatcherTest, RetargetedEntryIsARemoval) {
    PtyPair first;
    PtyPair second;
    const std::string id = folder.add("board", first);
    auto watcher = make_watcher();
    watcher->Start();
    const std::string temporary = folder.add("next", second);
    ASSERT_EQ(::rename(temporary.c_str(), id.c_str()), 0);
    notices.wait_for(1);
    std::this_thread::sleep_for(300ms);
    const auto seen = notices.ids();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), temporary), seen.size() - 1);
}

TEST_F(DeviceWatcherTest, NoNoticeAfterStop) {
    PtyPair a;
    PtyPair b;
    folder.add("a", a);
    folder.add("b", b);
    auto watcher = make_watcher();
    watcher->Start();
    watcher->Stop();
    watcher->Stop();
    folder.remove("a");
    b.close_master();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(notices.ids().empty());
}

TEST_F(DeviceWatcherTest, StartTwiceFailsAndARestartReportsAgain) {
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    auto watcher = make_watcher();
    watcher->Start();
    EXPECT_THROW(watcher->Start(), hresult_error);
    watcher->Stop();
    watcher->Start();
    folder.remove("board");
    EXPECT_EQ(notices.wait_for(1), std::vector<std::string>{id});
}

// The component disconnects from inside the notice, and disconnecting stops the watcher: Stop
// called from the handler must neither deadlock nor let a later notice through.
TEST_F(DeviceWatcherTest, HandlerMayStopTheWatcherFromInside) {
    PtyPair a;
    PtyPair b;
    const std::string a_id = folder.add("a", a);
    folder.add("b", b);
    auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
    std::atomic<int> calls{0};
    std::promise<void> stopped;
    watcher->Removed([&](std::shared_ptr<DeviceWatcher> sender, auto) {
        if (++calls == 1) {
            sender->Stop();
            stopped.set_value();
        }
    });
    watcher->Start();
    folder.remove("a");
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    folder.remove("b");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(DeviceWatcherTest, RemovedHandlerIsNotCalled) {
    PtyPair pty;
    const std::string id = folder.add("board", pty);
    auto watcher = make_watcher();
    std::atomic<int> other{0};
    const auto token = watcher->Removed([&](auto, auto) { ++other; });
    watcher->Removed(token);
    watcher->Start();
    folder.remove("board");
    EXPECT_EQ(notices.wait_for(1), std::vector<std::string>{id});
    EXPECT_EQ(other.load(), 0);
}

TEST_F(DeviceWatcherTest, ManyRemovalsAtOnceAreEachReportedOnceOneAtATime) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::set<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ids.insert(folder.add("port" + std::to_string(i), *ptys.back()));
    }
    auto watcher = make_watcher();
    watcher->Start();
    for (int i = 0; i < 12; i += 2) {
        folder.remove("port" + std::to_string(i));
        ptys[i + 1]->close_master();
        ptys[i + 1]->close_slave();
    }
    const auto seen = notices.wait_for(12);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), ids);
    EXPECT_EQ(seen.size(), 12u) << ::testing::PrintToString(seen);
    EXPECT_EQ(notices.max_inside(), 1);
}

TEST_F(DeviceWatcherTest, DestroyingAStartedWatcherEndsItsNotices) {
    PtyPair pty;
    folder.add("board", pty);
    {
        auto watcher = make_watcher();
        watcher->Start();
    }
    folder.remove("board");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(notices.ids().empty());
}

// The system source is off in tests, and with no folder set there is nothing to watch: starting
// and stopping still work.
TEST(DeviceWatcherNoSources, StartsAndStopsWithNothingToWatch) {
    { VirtualPortsFolder folder; }
    auto watcher = DeviceInformation::CreateWatcher(SerialDevice::GetDeviceSelector());
    EXPECT_NO_THROW(watcher->Start());
    EXPECT_NO_THROW(watcher->Stop());
}

}  // namespace
}  // namespace Corvane::Platform
