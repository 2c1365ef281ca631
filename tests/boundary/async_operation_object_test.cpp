// The operation objects over the platform's async_operation: status, handler, results, Cancel
// and Close as a host sees them, with the work completed by the test from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "boundary/abi_types.h"
#include "platform/devices/device_information.h"
#include "platform/runtime/thread_pool.h"
#include "tests/support/eventually.h"
#include "tests/support/host_objects.h"

namespace Corvane::Abi {
namespace {

using Testing::map_handler;
using Testing::reference_count;
using Testing::result_handler;
using result_object = async_operation_object<result_operation>;
using map_object = async_operation_object<device_map_operation>;

// Copies the characters and leaves the handle alone: whoever received the string still has to
// delete it.
std::u16string text_of(HSTRING string) {
    return std::u16string(view_of(string));
}

// The returned pointer holds a reference of its own on the operation. The check is an EXPECT
// because ASSERT macros cannot be used in a function that returns a value.
com_ptr<IAsyncInfo> info_of(IAsyncOperation_Corvane_Result* operation) {
    auto info = query<IAsyncInfo>(operation);
    EXPECT_TRUE(info);
    return info;
}

// The status starts at -1, which is none of the states the tests compare with, so a getter that
// wrote nothing would not pass for a real answer.
AsyncStatus status_of(IAsyncInfo* info) {
    AsyncStatus status = -1;
    EXPECT_EQ(info->lpVtbl->get_Status(info, &status), S_OK);
    return status;
}

// Reads back the failure recorded by the last call, as a code and its text. The message is copied
// before its handle is deleted, and {0, empty} stands for no failure to report, so a comparison
// with an expected pair then fails plainly.
std::pair<HRESULT, std::u16string> last_failure() {
    HRESULT code = 0;
    HSTRING message = nullptr;
    if (CorvaneGetLastError(&code, &message) != S_OK) {
        return {0, u""};
    }
    std::u16string text = text_of(message);
    WindowsDeleteString(message);
    return {code, text};
}

TEST(AsyncOperationObject, CompletesOnTheWorkersThreadAndAnswersFreshPayloads) {
    Platform::async_operation<Result> work;
    // start() returns a reference that the caller owns; adopt takes it over without adding
    // another, so the count is right when the pointer goes out of scope.
    auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    auto info = info_of(operation.get());
    EXPECT_EQ(status_of(info.get()), AsyncStatus_Started);
    result_handler handler;
    ASSERT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()), S_OK);
    EXPECT_EQ(handler.calls, 0);

    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        work.complete(Result{Status::Success, u"Connected"});
    }).join();
    // The handler runs inside work.complete(), on the thread that calls it, so joining that thread
    // is enough and no polling is needed.
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.last_status(), AsyncStatus_Completed);
    EXPECT_EQ(handler.last_thread(), worker);
    EXPECT_EQ(handler.refs, 1) << "the handler is dropped once called";
    EXPECT_EQ(status_of(info.get()), AsyncStatus_Completed);

    Corvane_Result first{}, second{};
    ASSERT_EQ(operation->lpVtbl->GetResults(operation.get(), &first), S_OK);
    ASSERT_EQ(operation->lpVtbl->GetResults(operation.get(), &second), S_OK);
    EXPECT_EQ(first.Status, Corvane_Status_Success);
    // Every GetResults creates a new string that the caller must delete. The second payload is
    // read after the first was deleted, which would fail if the two shared one buffer.
    EXPECT_NE(first.Payload, second.Payload);
    WindowsDeleteString(first.Payload);
    EXPECT_EQ(text_of(second.Payload), u"Connected");
    WindowsDeleteString(second.Payload);
}

TEST(AsyncOperationObject, HandlersChainedThroughFinishedOperationsKeepTheStackBounded) {
    // A host that starts its next call from each completion handler, where every call has
    // finished by the time it is answered (a write while disconnected, a store the kernel took
    // at once): the handlers must not nest one inside another for ever.
    constexpr int chain = 200000;
    result_handler handler;
    std::atomic<int> calls{0};
    // The work is finished before the operation exists, so put_Completed finds a final state at
    // once. The local reference is dropped on return, and the operation must stay alive by itself
    // for as long as its handler call needs it.
    auto start_next = [&handler] {
        auto work = Platform::async_operation<Result>::completed(
            Result{Status::Error, u"Device is not connected"});
        auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
        EXPECT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()), S_OK);
    };
    // This has to be set before the first start_next(), because put_Completed may call the handler
    // before it returns. The handler starts the next link until the counter reaches the chain's
    // length, so exactly 200000 calls are made.
    handler.during = [&](IAsyncOperation_Corvane_Result*) {
        if (++calls == chain) {
            return;
        }
        start_next();
    };
    start_next();
    // The chain ends on whichever thread ran the last handler, and the handler lives on this
    // stack: the test ends only once the last call has returned and every reference taken on
    // the handler (by an operation, by a call handed to the pool) has been given back.
    ASSERT_TRUE(Testing::eventually(
        [&] { return handler.calls.load() == chain && handler.refs.load() == 1; },
        std::chrono::seconds(60)));
    EXPECT_EQ(calls.load(), chain);
}

TEST(AsyncOperationObject, WorkThatFailedBeforeTheAnswerIsInErrorWhenAnswered) {
    auto work = Platform::async_operation<Result>::failed(
        Platform::hresult_error(Platform::errc::closed, u"The device's writer is closed"));
    auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    auto info = info_of(operation.get());
    EXPECT_EQ(status_of(info.get()), AsyncStatus_Error);
    HRESULT code = 0;
    EXPECT_EQ(info->lpVtbl->get_ErrorCode(info.get(), &code), S_OK);
    EXPECT_EQ(code, RO_E_CLOSED);

    // A handler set now runs at once, inside put_Completed, on this thread.
    result_handler handler;
    ASSERT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()), S_OK);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.last_status(), AsyncStatus_Error);
    EXPECT_EQ(handler.last_thread(), std::this_thread::get_id());

    // Both fields are filled with junk first, a status of 7 and a pointer that is no string, so
    // the checks below prove that a failing GetResults clears its output instead of leaving it
    // untouched.
    Corvane_Result result{7, reinterpret_cast<HSTRING>(&code)};
    EXPECT_EQ(operation->lpVtbl->GetResults(operation.get(), &result), RO_E_CLOSED);
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Payload, nullptr);
    EXPECT_EQ(last_failure(),
              std::make_pair(RO_E_CLOSED, std::u16string(u"The device's writer is closed")));
}

// Runs through the whole list of platform causes, so a cause added there without a code, a name or
// a message in the public header fails here, and the trace tells which one it was.
TEST(AsyncOperationObject, EveryCauseOfAPlatformFailureReachesTheHostAsACodeTheHeaderNames) {
    for (const Platform::errc cause : Platform::all_causes) {
        SCOPED_TRACE(static_cast<int>(cause));
        auto work = Platform::async_operation<Result>::failed(
            Platform::hresult_error(cause, u"Cannot open /dev/ttyUSB0"));
        auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
        auto info = info_of(operation.get());
        HRESULT code = 0;
        // The getter itself succeeds; the failure of the work is in the value it writes.
        // GetResults differs in that it returns that same code as its own result and records the
        // message for last_failure().
        EXPECT_EQ(info->lpVtbl->get_ErrorCode(info.get(), &code), S_OK);
        Corvane_Result result{};
        EXPECT_EQ(operation->lpVtbl->GetResults(operation.get(), &result), code);
        EXPECT_EQ(last_failure(),
                  std::make_pair(code, std::u16string(u"Cannot open /dev/ttyUSB0")));
        // What a host makes of the code, with nothing but the public header.
        EXPECT_TRUE(CORVANE_FAILED(code));
        EXPECT_NE(CorvaneErrorName(code), nullptr);
        EXPECT_NE(CorvaneErrorMessage(code), nullptr);
    }
}

TEST(AsyncOperationObject, OutlivesTheHostsReferenceUntilItsWorkCompletes) {
    Platform::async_operation<Result> work;
    result_handler handler;
    Corvane_Result seen{};
    HRESULT seen_code = E_FAIL;
    // The results are read inside the call because the host has already given up its reference:
    // the operation passed in is certain to be alive only until the handler returns.
    handler.during = [&](IAsyncOperation_Corvane_Result* operation) {
        seen_code = operation->lpVtbl->GetResults(operation, &seen);
    };
    {
        auto* operation = result_object::start(work);
        ASSERT_EQ(operation->lpVtbl->put_Completed(operation, handler.get()), S_OK);
        // Release answers the references that remain. Of the two, the host's goes here and the
        // work's stays, which is what keeps the operation and its handler alive until complete()
        // below.
        EXPECT_EQ(operation->lpVtbl->Release(operation), 1u) << "the work holds the other";
    }
    work.complete(Result{Status::Error, u"Device is not connected"});
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(seen_code, S_OK);
    EXPECT_EQ(seen.Status, Corvane_Status_Error);
    EXPECT_EQ(text_of(seen.Payload), u"Device is not connected");
    WindowsDeleteString(seen.Payload);
    // One is the test's own reference, so the finished operation has let go of the handler.
    EXPECT_EQ(handler.refs, 1);
}

// The reactor's thread waits on every device: work that ends there (a store the reactor wrote
// out, say) has the host's handler called on a worker instead, with the operation kept alive for
// the call although the host let go of it, and final before the call.
TEST(AsyncOperationObject, WorkEndingOnTheReactorCallsTheHandlerOnAWorker) {
    const struct {
        const char* what;
        bool fails;
        AsyncStatus expected;
    } cases[] = {
        {"completed", false, AsyncStatus_Completed},
        {"failed", true, AsyncStatus_Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Platform::async_operation<Result> work;
        result_handler handler;
        // The starting values are the opposite of what is expected, as is E_FAIL below, so a
        // handler that did not run cannot pass the checks.
        std::atomic<bool> on_reactor{true};
        std::atomic<bool> on_worker{false};
        std::atomic<HRESULT> results{E_FAIL};
        handler.during = [&](IAsyncOperation_Corvane_Result* operation) {
            on_reactor = Platform::on_reactor_thread();
            on_worker = Platform::on_worker_thread();
            Corvane_Result answer{};
            results = operation->lpVtbl->GetResults(operation, &answer);
            WindowsDeleteString(answer.Payload);
        };
        {
            // The inner scope drops the host's reference before the work ends, so from here on
            // only the work keeps the operation alive.
            auto operation =
                com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
            ASSERT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()), S_OK);
        }
        // The lambda takes a copy of the work, and copies share one state: ending the copy on the
        // reactor's thread ends the operation that was started from the original.
        Platform::post_to_reactor([work, fails = c.fails] {
            if (fails) {
                work.fail(Platform::hresult_error(Platform::errc::closed, u"closed"));
            } else {
                work.complete(Result{Status::Success, u"12 bytes written"});
            }
        });
        // Waiting for the call count alone would not do: the worker may still be inside the
        // handler, which lives on this stack. A reference count back at 1 shows that the operation
        // and the pool are finished with it.
        ASSERT_TRUE(Testing::eventually(
            [&] { return handler.calls.load() == 1 && handler.refs.load() == 1; },
            std::chrono::seconds(10)));
        EXPECT_EQ(handler.last_status(), c.expected);
        EXPECT_FALSE(on_reactor.load());
        EXPECT_TRUE(on_worker.load());
        EXPECT_EQ(results.load(), c.fails ? RO_E_CLOSED : S_OK);
    }
}

// A handler set on a finished operation runs at once, on the thread that sets it. Host code sets
// handlers, so that thread is never the reactor's; in a build that checks threads, a handler
// about to run there ends the process, naming the call.
TEST(AsyncOperationObjectDeathTest, AHandlerAboutToRunOnTheReactorsThreadEndsTheProcess) {
#if CORVANE_CHECK_THREADS
    // The threadsafe style runs the test program afresh for the child process instead of going on
    // from a fork, which matters here because the statement needs the reactor's thread and a fork
    // copies only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(
                Platform::async_operation<Result>::completed(Result{Status::Success, u"done"})));
            result_handler handler;
            std::promise<void> returned;
            Platform::post_to_reactor([&] {
                // The operation is already completed, so put_Completed would call the handler in
                // place, on the reactor's thread. If the check did not end the process, the
                // promise would be set, the statement would finish and the death test would fail.
                operation->lpVtbl->put_Completed(operation.get(), handler.get());
                returned.set_value();
            });
            returned.get_future().wait();
        },
        "an operation's completion handler called on the reactor's thread");
#else
    GTEST_SKIP() << "this build does not check threads (CORVANE_CHECK_THREADS is off)";
#endif
}

TEST(AsyncOperationObject, CancelIsFinalAndTheWorksLateAnswerIsDropped) {
    Platform::async_operation<Result> work;
    auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    auto info = info_of(operation.get());
    result_handler handler;
    ASSERT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()), S_OK);
    // Cancel calls the handler before it returns, on this thread, so the count can be checked
    // straight away. It settles the operation object and leaves the work under it running.
    ASSERT_EQ(info->lpVtbl->Cancel(info.get()), S_OK);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.last_status(), AsyncStatus_Canceled);
    EXPECT_EQ(work.status(), Platform::AsyncStatus::Started) << "the work is not stopped";

    work.complete(Result{Status::Success, u"Connected"});
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(status_of(info.get()), AsyncStatus_Canceled);
    Corvane_Result result{};
    // A cancelled operation has no results, but it is not an error either: GetResults answers
    // CORVANE_E_CANCELED while get_ErrorCode below writes S_OK.
    EXPECT_EQ(operation->lpVtbl->GetResults(operation.get(), &result), CORVANE_E_CANCELED);
    EXPECT_EQ(result.Payload, nullptr);
    HRESULT code = -1;
    EXPECT_EQ(info->lpVtbl->get_ErrorCode(info.get(), &code), S_OK);
    EXPECT_EQ(code, S_OK);
}

TEST(AsyncOperationObject, OneHandlerOnlyAndItIsReadBackUntilCalled) {
    Platform::async_operation<Result> work;
    auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    result_handler first, second;
    map_handler wrong_kind;
    EXPECT_EQ(operation->lpVtbl->put_Completed(operation.get(), nullptr), E_POINTER);
    // The cast hides the mismatch from the compiler, so the refusal has to come from asking the
    // object which interface it has. The count of 1 afterwards shows that no reference to the
    // refused handler was kept.
    EXPECT_EQ(operation->lpVtbl->put_Completed(
                  operation.get(), reinterpret_cast<AsyncOperationCompletedHandler_Corvane_Result*>(
                                       wrong_kind.get())),
              E_NOINTERFACE);
    EXPECT_EQ(wrong_kind.refs, 1);
    ASSERT_EQ(operation->lpVtbl->put_Completed(operation.get(), first.get()), S_OK);
    // A refused second handler must leave the first in place: at the end the first has been called
    // once and the second not at all.
    EXPECT_EQ(operation->lpVtbl->put_Completed(operation.get(), second.get()),
              E_ILLEGAL_DELEGATE_ASSIGNMENT);
    EXPECT_EQ(second.refs, 1);
    AsyncOperationCompletedHandler_Corvane_Result* back = nullptr;
    ASSERT_EQ(operation->lpVtbl->get_Completed(operation.get(), &back), S_OK);
    EXPECT_EQ(back, first.get());
    // get_Completed hands out a reference of its own, which the caller gives back. Once the
    // handler has been called the operation has dropped it, and the same getter then answers S_OK
    // with null.
    back->lpVtbl->Release(back);
    work.complete(Result{Status::Success, u""});
    ASSERT_EQ(operation->lpVtbl->get_Completed(operation.get(), &back), S_OK);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

// Completion and put_Completed race for the handler: whichever comes second has to make the call.
// A gap between them would show as 0 calls and an overlap as 2, and the 200 rounds give the timing
// a chance to vary.
TEST(AsyncOperationObject, AHandlerSetWhileTheWorkCompletesIsCalledExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        Platform::async_operation<Result> work;
        auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
        result_handler handler;
        std::atomic<bool> go{false};
        std::thread completer([&] {
            // Spinning instead of blocking lets the thread go on within moments of the flag, so
            // that complete() lands close to put_Completed.
            while (!go) {
            }
            work.complete(Result{Status::Success, u"1 bytes written"});
        });
        go = true;
        ASSERT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()), S_OK);
        // The handler may run on either thread, so its count is final only after the join. The
        // join also has to come before the round ends, since the handler and the flag are locals.
        completer.join();
        ASSERT_EQ(handler.calls, 1) << "round " << round;
        ASSERT_EQ(handler.last_status(), AsyncStatus_Completed);
    }
}

TEST(AsyncOperationObject, CloseIsRefusedWhileStartedAndEndsEverythingButClose) {
    Platform::async_operation<Result> work;
    auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    auto info = info_of(operation.get());
    EXPECT_EQ(info->lpVtbl->Close(info.get()), E_ILLEGAL_STATE_CHANGE);
    work.complete(Result{Status::Success, u"Connected"});
    ASSERT_EQ(info->lpVtbl->Close(info.get()), S_OK);
    // The outputs start at 5 to show that a refused getter still writes: the status comes back as
    // 0.
    AsyncStatus status = 5;
    EXPECT_EQ(info->lpVtbl->get_Status(info.get(), &status), E_ILLEGAL_METHOD_CALL);
    EXPECT_EQ(status, 0);
    uint32_t id = 5;
    EXPECT_EQ(info->lpVtbl->get_Id(info.get(), &id), E_ILLEGAL_METHOD_CALL);
    HRESULT code = 5;
    EXPECT_EQ(info->lpVtbl->get_ErrorCode(info.get(), &code), E_ILLEGAL_METHOD_CALL);
    EXPECT_EQ(info->lpVtbl->Cancel(info.get()), E_ILLEGAL_METHOD_CALL);
    Corvane_Result result{};
    EXPECT_EQ(operation->lpVtbl->GetResults(operation.get(), &result), E_ILLEGAL_METHOD_CALL);
    result_handler handler;
    EXPECT_EQ(operation->lpVtbl->put_Completed(operation.get(), handler.get()),
              E_ILLEGAL_METHOD_CALL);
    // Closing again is allowed and changes nothing, so a host may close from more than one cleanup
    // path.
    EXPECT_EQ(info->lpVtbl->Close(info.get()), S_OK);
}

TEST(AsyncOperationObject, AnswersItsInterfacesWithOneIdentity) {
    Platform::async_operation<Result> work;
    auto operation = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    auto info = info_of(operation.get());
    // COM identity is decided by the IUnknown pointer, which must be the same whichever interface
    // is asked. The temporary reference is gone on return, so the address serves for comparison
    // and must not be used to call the object.
    auto unknown_of = [](auto* object) {
        auto u = query<IUnknown>(object);
        return static_cast<void*>(u.get());
    };
    EXPECT_EQ(unknown_of(operation.get()), unknown_of(info.get()));
    EXPECT_TRUE(query<IAgileObject>(info.get()));
    // Pointing the variable at itself makes it non-null, so the check below proves that a refused
    // QueryInterface sets its output to null.
    void* marshal = &marshal;
    EXPECT_EQ(operation->lpVtbl->QueryInterface(operation.get(), &IID_IMarshal, &marshal),
              E_NOINTERFACE);
    EXPECT_EQ(marshal, nullptr);
    uint32_t count = 0;
    GUID* iids = nullptr;
    // The array is allocated for the caller, who frees it with CoTaskMemFree. It lists two
    // interfaces; IAgileObject is answered by the query above but is not among them.
    ASSERT_EQ(info->lpVtbl->GetIids(info.get(), &count, &iids), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_TRUE(same_guid(iids[0], IID_IAsyncOperation_Corvane_Result));
    EXPECT_TRUE(same_guid(iids[1], IID_IAsyncInfo));
    CoTaskMemFree(iids);
    uint32_t first = 0, second = 0;
    // A second operation over the same work gets a different id, so the id belongs to the
    // operation object and not to the work.
    auto other = com_ptr<IAsyncOperation_Corvane_Result>::adopt(result_object::start(work));
    info->lpVtbl->get_Id(info.get(), &first);
    info_of(other.get())->lpVtbl->get_Id(info_of(other.get()).get(), &second);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    // An operation holds itself until its work ends: the work always ends.
    work.complete(Result{});
}

TEST(AsyncOperationObject, AListingAnswersTheComponentsOwnMapUntilClosed) {
    auto records = std::make_shared<DeviceMap>();
    records->Add(u"Port: /dev/pts/7",
                 std::make_shared<Platform::DeviceInformation>(u"/tmp/ports/alpha", u"alpha",
                                                               Platform::DevicePropertyMap{}));
    auto work = Platform::async_operation<std::shared_ptr<DeviceMap>>::completed(records);
    auto operation =
        com_ptr<IAsyncOperation_IMap_String_DeviceInformation>::adopt(map_object::start(work));
    IMap_String_DeviceInformation* first = nullptr;
    IMap_String_DeviceInformation* second = nullptr;
    ASSERT_EQ(operation->lpVtbl->GetResults(operation.get(), &first), S_OK);
    ASSERT_EQ(operation->lpVtbl->GetResults(operation.get(), &second), S_OK);
    // Unlike a result's payload, which is a new string each time, a listing answers one and the
    // same map object. Each call still adds a reference, so the second is released on its own.
    EXPECT_EQ(first, second);
    second->lpVtbl->Release(second);
    // Changes through the map are changes of the component's map, and the other way round.
    hstring key(u"Port: /dev/pts/7");
    ASSERT_EQ(first->lpVtbl->Remove(first, key.get()), S_OK);
    EXPECT_EQ(records->Size(), 0u);
    // A null device is enough here because only the entry count is read: the removal left 0
    // entries, and this one makes it 1 as seen through the host's map.
    records->Add(u"Port: /dev/pts/8", nullptr);
    uint32_t size = 0;
    first->lpVtbl->get_Size(first, &size);
    EXPECT_EQ(size, 1u);
    // The operation holds the map until it is closed.
    EXPECT_EQ(reference_count(first), 2);
    // This queries the operation and not the map, so it does not disturb the map's count: 2 is the
    // test's reference plus the operation's, and Close gives up the latter, leaving 1.
    auto info = query<IAsyncInfo>(operation.get());
    ASSERT_EQ(info->lpVtbl->Close(info.get()), S_OK);
    EXPECT_EQ(reference_count(first), 1);
    first->lpVtbl->Release(first);
}

}  // namespace
}  // namespace Corvane::Abi
