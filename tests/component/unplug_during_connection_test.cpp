// Unplugs that come while a connection is being made: after the device was opened and before (or
// while) the removal watcher takes its first look. Each must reach the host once, as any unplug.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <random>

#include "tests/component/lifecycle_fixture.h"

namespace Corvane::Testing {
namespace {

// How many descriptors of this process have `path` open.
int descriptors_on(const std::string& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code unreadable;
        count += std::filesystem::read_symlink(fd.path(), unreadable) == path;
    }
    return count;
}

struct Unplug {
    const char* name;
    // What the far end does; `successor` may take a pty for the number the unplug frees.
    void (*run)(VirtualPortsFolder& ports, PtyPair& pty, std::unique_ptr<PtyPair>& successor);
    // Whether the device still answers the line settings after it: a deleted entry leaves a
    // working device, a closed pty does not.
    bool device_lives;
};

const Unplug unplugs[] = {
    {"the entry is removed",
     [](VirtualPortsFolder& ports, PtyPair&, std::unique_ptr<PtyPair>&) { ports.remove("board"); },
     true},
    {"the pty closes",
     [](VirtualPortsFolder&, PtyPair& pty, std::unique_ptr<PtyPair>&) { pty.close_master(); },
     false},
    // The kernel gives the freed pty number to the next pty at once: the entry leads to a live
    // device with the same path and device number, but not to the one that was opened.
    {"the pty closes and its number is taken again",
     [](VirtualPortsFolder&, PtyPair& pty, std::unique_ptr<PtyPair>& successor) {
         pty.close_master();
         successor = std::make_unique<PtyPair>();
     },
     false},
};

void PrintTo(const Unplug& unplug, std::ostream* out) {
    *out << unplug.name;
}

class UnplugInTheWindow : public Lifecycle, public ::testing::WithParamInterface<Unplug> {};

// The connection's open has happened, its setting-up waits for the user-interface thread, which
// is busy; the unplug comes then, and the watcher is started only afterwards.
TEST_P(UnplugInTheWindow, IsReportedOnceAfterTheConnectionIsMade) {
    PtyPair pty;
    auto record = add_port("board", pty);
    ASSERT_TRUE(await(usb->GetDeviceList())->HasKey(u"Port: " + u16(pty.slave_path())));
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());

    std::latch release(1);
    std::promise<Platform::async_operation<Result>> started;
    auto queued = ui.dispatcher()->RunAsync(Platform::CoreDispatcherPriority::Normal, [&] {
        started.set_value(usb->ConnectToDevice(record));
        // The user-interface thread is held here: the attempt's continuation after the open
        // is queued behind this handler.
        release.wait();
    });
    auto answer_future = started.get_future();
    ASSERT_EQ(answer_future.wait_for(deadline), std::future_status::ready);
    auto answer = answer_future.get();
    // The fixture holds one descriptor of its own; the component's open makes it two.
    const bool opened = eventually([&] { return descriptors_on(pty.slave_path()) > 1; });
    std::unique_ptr<PtyPair> successor;
    GetParam().run(ports, pty, successor);
    release.count_down();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(wait(answer));

    const Result result = answer.get();
    if (GetParam().device_lives) {
        EXPECT_EQ(result, (Result{Status::Success, u"Connected"}));
    }
    if (result.Status == Status::Success) {
        ASSERT_TRUE(removals.wait_for(1));
        EXPECT_EQ(removals.threads(), std::vector{ui.id()});
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(removals.threads().size(), 1u);
    } else {
        // A device that hung up before its line was set is refused, and there is no connection
        // whose end to report.
        EXPECT_TRUE(removals.threads().empty());
    }
    EXPECT_FALSE(inspect.device());
    EXPECT_EQ(usb->DisconnectDevice(), (Result{Status::Error, u"Device was not connected"}));
}

// The unplug comes after the line was set, just before the watcher is made and started, while
// the connection holds its device lock: the attempt answers "Connected", and the removal follows.
TEST_P(UnplugInTheWindow, JustBeforeTheWatcherStartsIsReportedOnce) {
    PtyPair pty;
    auto record = add_port("board", pty);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    std::unique_ptr<PtyPair> successor;
    SetStepHook([&](Faults::Step step) {
        if (step == Faults::Step::CreateWatcher) {
            GetParam().run(ports, pty, successor);
        }
    });
    EXPECT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
    SetStepHook(nullptr);
    ASSERT_TRUE(removals.wait_for(1));
    EXPECT_EQ(removals.threads(), std::vector{ui.id()});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(removals.threads().size(), 1u);
    EXPECT_FALSE(inspect.device());
}

INSTANTIATE_TEST_SUITE_P(Unplugs, UnplugInTheWindow, ::testing::ValuesIn(unplugs),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += name.empty() || c[-1] != ' '
                                                 ? *c
                                                 : static_cast<char>(std::toupper(*c));
                                 }
                             }
                             return name;
                         });

// What the process waits on, as the kernel shows it in /proc/self/fdinfo: the inodes its inotify
// descriptors watch ("ino:sdev", both in hex, the device in the kernel's own encoding) and the
// number of armed timer descriptors.
struct Waits {
    std::vector<std::string> inotify_watches;
    int armed_timers = 0;
};

Waits waits_of_this_process() {
    Waits waits;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
        std::ifstream info(fd.path());
        std::string line;
        while (std::getline(info, line)) {
            if (line.rfind("inotify wd:", 0) == 0) {
                const auto ino = line.find(" ino:");
                const auto sdev = line.find(" sdev:");
                const auto end = line.find(' ', sdev + 1);
                waits.inotify_watches.push_back(line.substr(ino + 5, sdev - ino - 5) + ":" +
                                                line.substr(sdev + 6, end - sdev - 6));
            } else if (line.rfind("it_value:", 0) == 0 && line != "it_value: (0, 0)") {
                ++waits.armed_timers;
            }
        }
    }
    return waits;
}

std::string inotify_name_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lx:%x", static_cast<unsigned long>(st.st_ino),
                  (::major(st.st_dev) << 20) | ::minor(st.st_dev));
    return text;
}

// Idle means idle: while connected to a silent device, nothing wakes the process. Checked by what
// it waits on, never by time: no armed timer, and no inotify watch on /dev/pts, where every pty
// that any program opens or closes makes an event. The folder and the device's own inode are
// watched.
TEST_F(Lifecycle, AConnectionToASilentDeviceWaitsOnNoTimerAndNotOnAllPtys) {
    PtyPair pty;
    auto record = add_port("board", pty);
    ASSERT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
    // Other programs' ptys come and go meanwhile.
    for (int i = 0; i < 20; ++i) {
        PtyPair churn;
    }
    const Waits waits = waits_of_this_process();
    EXPECT_EQ(waits.armed_timers, 0);
    const std::string all_ptys = inotify_name_of("/dev/pts");
    ASSERT_FALSE(all_ptys.empty());
    EXPECT_EQ(std::count(waits.inotify_watches.begin(), waits.inotify_watches.end(), all_ptys), 0)
        << ::testing::PrintToString(waits.inotify_watches);
    EXPECT_EQ(std::count(waits.inotify_watches.begin(), waits.inotify_watches.end(),
                         inotify_name_of(ports.path())),
              1);
    EXPECT_EQ(std::count(waits.inotify_watches.begin(), waits.inotify_watches.end(),
                         inotify_name_of(pty.slave_path())),
              1);
}

// Connections to boards that are unplugged at random moments around the connection: every
// connection that was made hears of its unplug, and none is left behind.
TEST_F(Lifecycle, UnplugsAtRandomMomentsDuringConnectionsAreNeverLost) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    std::uniform_int_distribution<int> kind(0, 1);
    const auto until = std::chrono::steady_clock::now() + 3s;
    int connected = 0;
    int refused = 0;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PtyPair pty;
        const std::string name = "board" + std::to_string(round);
        auto record = add_port(name, pty);
        RemovalRecorder removals;
        usb->RegisterDeviceRemovedCallback(removals.callback());
        const int wait_us = delay_us(random);
        const bool remove_entry = kind(random) == 0;
        std::thread unplugger([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
            if (remove_entry) {
                ports.remove(name);
            } else {
                pty.close_master();
            }
        });
        const auto answer = ui.run([&] { return usb->ConnectToDevice(record); });
        unplugger.join();
        ASSERT_TRUE(wait(answer));
        if (answer.get().Status == Status::Success) {
            ++connected;
            ASSERT_TRUE(removals.wait_for(1)) << "an unplug was lost";
        } else {
            ++refused;
        }
        ASSERT_EQ(usb->DisconnectDevice(), (Result{Status::Error, u"Device was not connected"}));
        ASSERT_EQ(removals.threads().size(), answer.get().Status == Status::Success ? 1u : 0u);
    }
    RecordProperty("connected", connected);
    RecordProperty("refused", refused);
}

}  // namespace
}  // namespace Corvane::Testing
