// The USB object itself: the shared instance, independent instances, and the answers and effects
// of registering and removing the host's callbacks, on real threads and, where a callback must
// be seen to be called, through a connected pseudo-terminal.

#include "component/usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/thread_pool.h"
#include "tests/component/lifecycle_fixture.h"

namespace Corvane::Testing {
namespace {

const Result registered{Status::Success, u"Registered"};
const Result removed{Status::Success, u"Read callback was removed"};

// --- Current ---------------------------------------------------------------------------------

// Many threads make the first reads of Current at once, released together by a barrier, and keep
// reading. Runs in a fresh process of its own (a death-test child), so that the race really is
// the first read whatever ran before in this one. Constructions are counted by the class itself.
// The child answers through its exit code.
[[noreturn]] void race_first_reads_of_current() {
    const auto constructed_before = UsbInspector::constructed();
    constexpr int threads = 32;
    constexpr int reads = 200;
    std::barrier start(threads);
    std::vector<std::vector<USB*>> seen(threads);
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < reads; ++r) {
                seen[t].push_back(USB::Current().get());
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    const auto constructions = UsbInspector::constructed() - constructed_before;
    std::set<USB*> instances;
    for (const auto& per_thread : seen) {
        instances.insert(per_thread.begin(), per_thread.end());
    }
    const bool one = instances.size() == 1 && *instances.begin() != nullptr &&
                     USB::Current().get() == *instances.begin();
    std::fprintf(stderr, "instances=%zu constructions=%llu\n", instances.size(),
                 static_cast<unsigned long long>(constructions));
    std::exit(one && constructions == 1 ? 0 : 1);
}

TEST(Current, ManyFirstReadsAtOnceGetOneInstanceConstructedOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_first_reads_of_current(), ::testing::ExitedWithCode(0),
                "instances=1 constructions=1");
}

TEST(Current, AConstructedInstanceIsIndependentOfIt) {
    const auto shared = USB::Current();
    ASSERT_TRUE(shared);
    EXPECT_EQ(USB::Current(), shared);
    auto own = USB::Create();
    auto other = USB::Create();
    EXPECT_NE(own, shared);
    EXPECT_NE(own, other);

    UsbInspector shared_state(*shared);
    UsbInspector own_state(*own);
    UsbInspector other_state(*other);
    ASSERT_FALSE(shared_state.hasReadCallback());
    ASSERT_FALSE(shared_state.hasDeviceRemovedCallback());

    // Registered on the constructed instance: not on Current, nor on another instance.
    EXPECT_EQ(own->RegisterReadCallback([](const std::u16string&) {}), registered);
    own->RegisterDeviceRemovedCallback([] {});
    EXPECT_TRUE(own_state.hasReadCallback());
    EXPECT_TRUE(own_state.hasDeviceRemovedCallback());
    EXPECT_FALSE(shared_state.hasReadCallback());
    EXPECT_FALSE(shared_state.hasDeviceRemovedCallback());
    EXPECT_FALSE(other_state.hasReadCallback());

    // Registered on Current and removed from the constructed one: each keeps its own.
    EXPECT_EQ(shared->RegisterReadCallback([](const std::u16string&) {}), registered);
    shared->RegisterDeviceRemovedCallback([] {});
    EXPECT_EQ(own->RemoveReadCallback(), removed);
    own->RegisterDeviceRemovedCallback(nullptr);
    EXPECT_TRUE(shared_state.hasReadCallback());
    EXPECT_TRUE(shared_state.hasDeviceRemovedCallback());
    EXPECT_FALSE(own_state.hasReadCallback());
    EXPECT_FALSE(own_state.hasDeviceRemovedCallback());

    // The shared instance outlives every test: leave it as it was found.
    EXPECT_EQ(shared->RemoveReadCallback(), removed);
    shared->RegisterDeviceRemovedCallback(nullptr);
    EXPECT_FALSE(shared_state.hasReadCallback());
    EXPECT_FALSE(shared_state.hasDeviceRemovedCallback());
}

// --- the answers and effects of the callback members -----------------------------------------

// A fresh instance connected to a pty, so that which read callback is registered can be seen by
// sending it a line.
class Callbacks : public Lifecycle {
  protected:
    void SetUp() override { ASSERT_EQ(connect(add_port("board", pty)).Status, Status::Success); }

    // The recorders must outlive every delivery: once the callback is removed, a delivery that
    // runs later finds none, and one running now ends before the user-interface thread runs the
    // next handler.
    void TearDown() override {
        usb->RemoveReadCallback();
        ui.run([] {});
    }

    /// Sends a line and answers which recorder received it; every other one must have received
    /// nothing (one line reaches one callback).
    std::size_t receiver_of(std::string_view line) {
        pty.write(std::string(line) + "\n");
        std::optional<std::size_t> receiver;
        EXPECT_TRUE(eventually([&] {
            for (std::size_t i = 0; i < recorders.size(); ++i) {
                if (!recorders[i].lines().empty()) {
                    receiver = i;
                    return true;
                }
            }
            return false;
        }));
        if (!receiver) {
            return recorders.size();
        }
        for (std::size_t i = 0; i < recorders.size(); ++i) {
            if (i == *receiver) {
                EXPECT_EQ(recorders[i].lines(), std::vector<std::u16string>{u16(line)});
                EXPECT_EQ(recorders[i].threads(), std::vector<std::thread::id>{ui.id()});
            } else {
                EXPECT_TRUE(recorders[i].lines().empty()) << "recorder " << i;
            }
        }
        return *receiver;
    }

    PtyPair pty;
    std::vector<LineRecorder> recorders = std::vector<LineRecorder>(3);
};

// One step of a host's use: register recorder n, register a null callback, or remove.
struct Step {
    enum Kind { Register, RegisterNull, Remove } kind;
    std::size_t recorder = 0;
};

struct CallbackCase {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::size_t> registered_at_end;  // Which recorder, or none.
};

class CallbackAnswers : public Callbacks, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackAnswers, AnswerAsDesignedAndLeaveTheLastRegistration) {
    const auto& c = GetParam();
    for (const auto& step : c.steps) {
        switch (step.kind) {
            case Step::Register:
                EXPECT_EQ(usb->RegisterReadCallback(recorders[step.recorder].callback()),
                          registered);
                break;
            case Step::RegisterNull:
                EXPECT_EQ(usb->RegisterReadCallback(nullptr), registered);
                break;
            case Step::Remove:
                EXPECT_EQ(usb->RemoveReadCallback(), removed);
                break;
        }
    }
    EXPECT_EQ(inspect.hasReadCallback(), c.registered_at_end.has_value());
    if (c.registered_at_end) {
        EXPECT_EQ(receiver_of("which"), *c.registered_at_end);
    } else {
        // With nothing registered, a later registration is the one called.
        EXPECT_EQ(usb->RegisterReadCallback(recorders[2].callback()), registered);
        EXPECT_EQ(receiver_of("later"), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackAnswers,
    ::testing::Values(
        CallbackCase{"RegisterOnce", {{Step::Register, 0}}, 0},
        CallbackCase{
            "SecondRegistrationReplacesTheFirst", {{Step::Register, 0}, {Step::Register, 1}}, 1},
        CallbackCase{"NullRegistersNothing", {{Step::RegisterNull}}, std::nullopt},
        CallbackCase{
            "NullClearsAnEarlierOne", {{Step::Register, 0}, {Step::RegisterNull}}, std::nullopt},
        CallbackCase{"RemoveWithNothingRegistered", {{Step::Remove}}, std::nullopt},
        CallbackCase{"RemoveClears", {{Step::Register, 0}, {Step::Remove}}, std::nullopt},
        CallbackCase{
            "RemoveTwice", {{Step::Register, 0}, {Step::Remove}, {Step::Remove}}, std::nullopt},
        CallbackCase{
            "RegisterAfterRemove", {{Step::Register, 0}, {Step::Remove}, {Step::Register, 1}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A host object that runs code when its last reference is dropped, as a host's callback does
// when the instance lets it go.
class RunsOnRelease {
  public:
    explicit RunsOnRelease(std::function<void()> run) : run_(std::move(run)) {}
    RunsOnRelease(const RunsOnRelease&) = delete;
    RunsOnRelease& operator=(const RunsOnRelease&) = delete;
    ~RunsOnRelease() { run_(); }

  private:
    std::function<void()> run_;
};

// One way the instance lets the read callback go, and its answer when that is pinned.
struct LettingGo {
    const char* name;
    Result (*let_go)(USB& usb);
    std::optional<Result> answer;
};

class ReleasedCallback : public Callbacks, public ::testing::WithParamInterface<LettingGo> {};

// The released callback calls the instance again on the thread that let it go, clearing the
// read callback and disconnecting: the call that let it go completes, and the instance connects
// again afterwards.
TEST_P(ReleasedCallback, MayCallTheInstanceAgain) {
    std::atomic<int> released{0};
    USB* const instance = usb.get();
    auto guard = std::make_shared<RunsOnRelease>([instance, &released] {
        instance->RemoveReadCallback();
        instance->DisconnectDevice();
        released.fetch_add(1);
    });
    ASSERT_EQ(usb->RegisterReadCallback([guard](const std::u16string&) {}), registered);
    guard.reset();
    std::promise<Result> answered;
    auto answer = answered.get_future();
    std::thread host([&] { answered.set_value(GetParam().let_go(*usb)); });
    if (answer.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "letting the callback go deadlocked\n");
        std::abort();
    }
    host.join();
    const Result result = answer.get();
    if (GetParam().answer) {
        EXPECT_EQ(result, *GetParam().answer);
    }
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(inspect.hasReadCallback());
    EXPECT_FALSE(inspect.device());
    PtyPair other;
    EXPECT_EQ(connect(add_port("other", other)), (Result{Status::Success, u"Connected"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleasedCallback,
    ::testing::Values(
        LettingGo{"ReplacedByARegistration",
                  [](USB& usb) { return usb.RegisterReadCallback([](const std::u16string&) {}); },
                  registered},
        LettingGo{"ClearedByANullRegistration",
                  [](USB& usb) { return usb.RegisterReadCallback(nullptr); }, registered},
        LettingGo{"Removed", [](USB& usb) { return usb.RemoveReadCallback(); }, removed},
        // The answer is the outer disconnection's, which finds the connection torn down under it
        // by the inner one; only that it completes is pinned.
        LettingGo{"ClearedByADisconnection", [](USB& usb) { return usb.DisconnectDevice(); },
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The last reference to an instance may go on the reactor's thread: a read loop or a completion
// lets go of an instance that the host released meanwhile. Its destruction disconnects and lets
// go of the host's callbacks, which never happens there: the instance is destroyed on a worker,
// and its port is free afterwards.
TEST_F(Lifecycle, AnInstanceLastHeldOnTheReactorIsDestroyedOnAWorker) {
    PtyPair pty;
    const auto record = add_port("board", pty);
    auto own = USB::Create();
    ASSERT_EQ(await(own->ConnectToDevice(record)).Status, Status::Success);
    std::promise<bool> released;
    auto guard = std::make_shared<RunsOnRelease>(
        [&released] { released.set_value(Platform::on_reactor_thread()); });
    ASSERT_EQ(own->RegisterReadCallback([guard](const std::u16string&) {}), registered);
    guard.reset();
    Platform::post_to_reactor([last = std::move(own)] {});
    auto on_reactor = released.get_future();
    ASSERT_EQ(on_reactor.wait_for(deadline), std::future_status::ready);
    EXPECT_FALSE(on_reactor.get());
    // The callback goes as the disconnection begins; the port is closed after it.
    EXPECT_TRUE(eventually([&] { return can_open(record->Id()); }));
}

TEST_F(Lifecycle, ANullRemovalCallbackClearsTheEarlierOne) {
    EXPECT_FALSE(inspect.hasDeviceRemovedCallback());
    usb->RegisterDeviceRemovedCallback([] {});
    EXPECT_TRUE(inspect.hasDeviceRemovedCallback());
    usb->RegisterDeviceRemovedCallback(nullptr);
    EXPECT_FALSE(inspect.hasDeviceRemovedCallback());
    // Clearing twice is harmless.
    usb->RegisterDeviceRemovedCallback(nullptr);
    EXPECT_FALSE(inspect.hasDeviceRemovedCallback());
}

// Host threads register, replace and remove both callbacks at once while the read loop hands
// lines to whichever read callback is registered: every answer is the designed one, every line
// that arrives reaches a callback on the user-interface thread, and afterwards the last
// registration is whole and is the one called.
TEST_F(Callbacks, RegisteringAndRemovingFromManyThreadsWhileLinesArrive) {
    constexpr int hosts = 6;
    constexpr int rounds = 300;
    // Deliveries that the storm must overlap before it ends, so that it races the read loop.
    constexpr int overlapped = 20;
    // Held by the callbacks themselves, so that a delivery never outlives what it counts.
    auto delivered = std::make_shared<std::atomic<int>>(0);
    auto off_ui = std::make_shared<std::atomic<int>>(0);
    const auto counting = [delivered, off_ui, ui_thread = ui.id()](const std::u16string&) {
        delivered->fetch_add(1);
        if (std::this_thread::get_id() != ui_thread) {
            off_ui->fetch_add(1);
        }
    };
    const auto reader = inspect.dataReader();
    ASSERT_TRUE(reader);
    std::atomic<bool> sending{true};
    std::atomic<bool> send_failed{false};
    std::thread sender([&] {
        // Lines go out while the read loop keeps up, so that the backlog stays small.
        try {
            for (int n = 0; sending.load();) {
                if (reader->UnconsumedBufferLength() < 64) {
                    pty.write("line " + std::to_string(n++) + "\n");
                } else {
                    std::this_thread::yield();
                }
            }
        } catch (...) {
            send_failed = true;
        }
    });
    std::atomic<int> wrong_answers{0};
    const auto until = std::chrono::steady_clock::now() + deadline;
    {
        std::barrier start(hosts);
        std::vector<std::thread> threads;
        for (int h = 0; h < hosts; ++h) {
            threads.emplace_back([&, h] {
                start.arrive_and_wait();
                for (int r = 0; r < rounds || (delivered->load() < overlapped &&
                                               std::chrono::steady_clock::now() < until);
                     ++r) {
                    switch ((r + h) % 4) {
                        case 0:
                        case 1:
                            if (usb->RegisterReadCallback(counting) != registered) {
                                wrong_answers.fetch_add(1);
                            }
                            break;
                        case 2:
                            if (usb->RemoveReadCallback() != removed) {
                                wrong_answers.fetch_add(1);
                            }
                            break;
                        default:
                            if (r % 8 == 3) {
                                usb->RegisterDeviceRemovedCallback(nullptr);
                            } else {
                                usb->RegisterDeviceRemovedCallback([] {});
                            }
                            break;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    sending = false;
    sender.join();
    EXPECT_FALSE(send_failed.load());
    EXPECT_EQ(wrong_answers.load(), 0);
    EXPECT_GE(delivered->load(), overlapped);
    EXPECT_EQ(off_ui->load(), 0);

    // One registration from here is now the one called.
    EXPECT_EQ(usb->RegisterReadCallback(recorders[0].callback()), registered);
    pty.write("marker\n");
    EXPECT_TRUE(eventually([&] {
        const auto lines = recorders[0].lines();
        return !lines.empty() && lines.back() == u"marker";
    }));
    usb->RegisterDeviceRemovedCallback(nullptr);
    EXPECT_FALSE(inspect.hasDeviceRemovedCallback());
}

}  // namespace
}  // namespace Corvane::Testing
