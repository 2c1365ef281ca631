#include <algorithm>
#include <coroutine>
#include <optional>
#include <utility>
#include <vector>

#include "component/fault_injection.h"
#include "component/line_splitter.h"
#include "component/usb.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/data_reader.h"
#include "platform/serial/serial_device.h"

namespace Corvane {

using namespace Platform;

// One read loop's state: its run signal, and what a removal needs to wait for the lines the
// loop has received. Shared by the loop, the instance (for its newest loop) and a removal.
struct USB::ReadLoop {
    explicit ReadLoop(const DataReader& from) : reader(&from) {}

    // Which reader the loop reads, to tell the loop of a connection from an older one. Only the
    // loop holds the reader itself: a loop's state outlives its connection, its buffer must not.
    const DataReader* const reader;
    // Cleared to stop the loop: by a disconnection, or by a newer connection's loop.
    std::atomic<bool> running{true};
    // Set once, by a removal: the loop delivers the complete lines of what its reader held when
    // the removal asked (`budget`), then ends instead of reading or waiting for more.
    std::atomic<bool> draining{false};

    // Guards what follows. A leaf: only the reader's count is read under it.
    std::mutex lock;
    // The loop waits for bytes, with none buffered when it began to.
    bool waiting = false;
    bool ended = false;
    // While draining: how many more bytes of the reader the loop takes.
    std::uint64_t budget = 0;
    // Completed when the loop ends, for the removal that waits for it.
    std::optional<async_operation<void>> drained;

    // Before a wait for bytes. False when the loop is draining: nothing that arrives from now on
    // was received before the removal, and the loop ends instead.
    bool begin_wait() {
        std::lock_guard guard(lock);
        if (draining.load()) {
            return false;
        }
        waiting = true;
        return true;
    }

    void end_wait() {
        std::lock_guard guard(lock);
        waiting = false;
    }

    // While draining, how many of `count` bytes the loop still takes.
    std::uint32_t take(std::uint32_t count) {
        std::lock_guard guard(lock);
        const auto taken = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, budget));
        budget -= taken;
        return taken;
    }

    // The removal's request, given the reader this loop reads.
    std::optional<async_operation<void>> hand_over(const DataReader& from) {
        std::lock_guard guard(lock);
        if (draining.exchange(true)) {
            return std::nullopt;
        }
        if (ended) {
            return async_operation<void>::completed();
        }
        budget = from.UnconsumedBufferLength();
        if (waiting && budget == 0) {
            // Nothing was received that is not delivered already. The loop takes nothing more:
            // bytes that end its wait now came after the removal.
            running.store(false);
            return async_operation<void>::completed();
        }
        drained.emplace();
        return *drained;
    }

    // The loop ended, for whatever reason: a removal waiting for it goes on.
    void finish() {
        std::optional<async_operation<void>> done;
        {
            std::lock_guard guard(lock);
            ended = true;
            running.store(false);
            done.swap(drained);
        }
        if (done) {
            done->complete();
        }
    }
};

void USB::backgroundRead(std::shared_ptr<DataReader> reader) {
    backgroundReadStarted.store(true);
    auto loop = std::make_shared<ReadLoop>(*reader);
    {
        std::lock_guard lock(readLoopLock);
        if (newestReadLoop) {
            newestReadLoop->running.store(false);
        }
        newestReadLoop = loop;
    }
    // The loop begins on a worker, whatever thread connects: a host's thread gets its answer
    // without waiting for the loop's first step.
    post_to_worker([instance = weak_from_this(), loop, reader = std::move(reader)] {
        readLoop(instance, loop, reader).detach();
    });
}

void USB::stopReadLoop() {
    backgroundReadStarted.store(false);
    std::lock_guard lock(readLoopLock);
    if (newestReadLoop) {
        newestReadLoop->running.store(false);
    }
}

void USB::endReadLoop(const std::shared_ptr<ReadLoop>& loop) {
    loop->running.store(false);
    std::lock_guard lock(readLoopLock);
    // Only the newest loop speaks for backgroundReadStarted: an older loop that ends late must
    // not report a newer connection's reading as stopped.
    if (newestReadLoop == loop) {
        backgroundReadStarted.store(false);
    }
}

std::optional<async_operation<void>> USB::handOverReceived(
    const std::shared_ptr<SerialDevice>& removed) {
    std::shared_ptr<DataReader> reader;
    {
        // Under deviceLock, so that a connection being set up is seen once its loop has started,
        // never the loop of the connection before it.
        std::lock_guard lock(deviceLock);
        if (device.load() != removed) {
            // The host ended the connection meanwhile, and that ended its loop.
            return async_operation<void>::completed();
        }
        reader = dataReader;
    }
    std::shared_ptr<ReadLoop> loop;
    {
        std::lock_guard lock(readLoopLock);
        loop = newestReadLoop;
    }
    if (!loop || !reader || loop->reader != reader.get()) {
        return async_operation<void>::completed();
    }
    return loop->hand_over(*reader);
}

namespace {

// The most bytes one round of the loop takes from the reader: what one delivery hands to the
// user-interface thread at most. A busy stream fills it, so that two wake-ups (the delivery, and
// the loop's resumption after it) serve thousands of short lines, while a single delivery still
// keeps the user-interface thread for well under a millisecond.
constexpr std::uint32_t batch_bytes = 64u << 10;

// Continues a read loop after a wait that the reactor's thread may have ended: there, behind the
// handler that read the bytes, since that thread is awake for the device already and a worker
// woken instead would cost a context switch for every burst; on a worker when anything else ended
// it (a close on the host's thread, a delivery on the main view's). The loop does nothing on the
// reactor's thread but split lines and queue them for the main view: no host code.
void continue_on_reactor_or_worker(std::coroutine_handle<> coroutine) {
    if (on_reactor_thread()) {
        post_to_reactor([coroutine] { coroutine.resume(); });
    } else {
        post_to_worker([coroutine] { coroutine.resume(); });
    }
}

// Continues a read loop where its load completed when that is the thread whose dispatcher reads
// the device (a round of the main view's, which then splits and delivers the lines itself); else
// as continue_on_reactor_or_worker.
void continue_loop(std::coroutine_handle<> coroutine, const DataReader& reader) {
    if (reader.ReadsOnCallingThread()) {
        coroutine.resume();
    } else {
        continue_on_reactor_or_worker(coroutine);
    }
}

// The loop's wait for bytes.
class load_bytes {
  public:
    explicit load_bytes(DataReader& reader) : load_(reader.LoadAsync(1)), reader_(reader) {}

    bool await_ready() const noexcept { return load_.status() != AsyncStatus::Started; }

    bool await_suspend(std::coroutine_handle<> coroutine) {
        return load_.state()->add_continuation(
            [coroutine, &reader = reader_] { continue_loop(coroutine, reader); });
    }

    std::uint32_t await_resume() const { return load_.get(); }

  private:
    async_operation<std::uint32_t> load_;
    const DataReader& reader_;
};

// Lets the main view's round end before the loop takes more of what its reader holds: the loop
// continues in the view's next round, so that one device with a backlog keeps the thread for one
// batch a round, as a device read there does. Continues on a worker when the view is closed.
class next_round {
  public:
    next_round(std::shared_ptr<CoreDispatcher> dispatcher, const DataReader& reader)
        : turn_(dispatcher->RunAsync(CoreDispatcherPriority::Normal, [] {})), reader_(reader) {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> coroutine) {
        if (turn_.state()->add_continuation(
                [coroutine, &reader = reader_] { continue_loop(coroutine, reader); })) {
            return true;
        }
        // The view was closed already: the loop goes on here, and finds its delivery failing.
        return false;
    }

    void await_resume() const noexcept {}

  private:
    async_operation<void> turn_;
    const DataReader& reader_;
};

// Continues the loop on one of the pool's workers.
struct resume_on_worker {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) const {
        post_to_worker([coroutine] { coroutine.resume(); });
    }
    void await_resume() const noexcept {}
};

// The wait that follows a batch delivered through the main view's queue: for its delivery, and
// then for bytes to read. When the delivery has run and the reader holds nothing, the next load
// begins right there, on the thread that ran the delivery, and the loop resumes where the bytes
// are read once they arrive (the reactor's thread, which continues it without waking anyone);
// bytes that arrived meanwhile are taken on the reactor's thread too. A reader that reads on the
// view's thread has the loop continue there, at once: from then on the loop reads, splits and
// delivers in the view's rounds. A worker is woken only when reading was stopped meanwhile, the
// delivery failed, or a removal asked the loop to end once the reader is empty.
template <class Loop>
class delivery_then_load {
  public:
    delivery_then_load(async_operation<void> delivery, Loop& loop, DataReader& reader)
        : delivery_(std::move(delivery)), loop_(loop), reader_(reader) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> coroutine) {
        delivery_.on_completed([this, coroutine] {
            const auto resume = [coroutine] {
                post_to_worker([coroutine] { coroutine.resume(); });
            };
            if (delivery_.status() != AsyncStatus::Completed || !loop_.running.load()) {
                resume();
                return;
            }
            if (reader_.ReadsOnCallingThread()) {
                coroutine.resume();
                return;
            }
            if (reader_.UnconsumedBufferLength() > 0) {
                // The reactor read these while the batch was delivered, and is awake for the
                // device's next bytes: the loop takes them there.
                post_to_reactor([coroutine] { coroutine.resume(); });
                return;
            }
            if (!loop_.begin_wait()) {
                resume();
                return;
            }
            // Once resumed, the loop may end this wait at any moment: the load is held here, not
            // by the wait, while its continuation is set.
            std::optional<async_operation<std::uint32_t>> load;
            try {
                load = reader_.LoadAsync(1);
            } catch (...) {
                // The loop's own load then meets whatever made this one fail.
                resume();
                return;
            }
            // The load completes on the reactor's thread, which has read the bytes, and the loop
            // continues there; a load that fails elsewhere (the reader closed) lands on a worker.
            load->on_completed([coroutine] { continue_on_reactor_or_worker(coroutine); });
        });
    }

    // A load that failed is begun again by the loop, which then meets the failure itself; one
    // that completed left its bytes in the reader.
    void await_resume() const {
        loop_.end_wait();
        delivery_.get();
    }

  private:
    async_operation<void> delivery_;
    Loop& loop_;
    DataReader& reader_;
};

}  // namespace

task<void> USB::readLoop(std::weak_ptr<USB> instance, std::shared_ptr<ReadLoop> loop,
                         std::shared_ptr<DataReader> from) {
    try {
        DataReader& reader = *from;
        line_splitter splitter;
        std::vector<std::uint8_t> bytes(batch_bytes);
        while (loop->running.load()) {
            // A load waits only when the reader holds nothing: bytes buffered already are taken
            // at once, as many as a batch holds, in one step.
            if (reader.UnconsumedBufferLength() == 0) {
                if (!loop->begin_wait()) {
                    break;
                }
                const auto loaded = co_await load_bytes(reader);
                loop->end_wait();
                if (loaded == 0) {
                    continue;
                }
            }
            auto count = std::min(reader.UnconsumedBufferLength(), batch_bytes);
            if (loop->draining.load() && (count = loop->take(count)) == 0) {
                // Everything the reader held when the device went is delivered.
                break;
            }
            reader.ReadBytes({bytes.data(), count});
            // The instance is held only while the batch is split: across the waits below it is
            // held weakly, so that one the host lets go is reclaimed (and disconnects) then.
            auto self = instance.lock();
            if (!self) {
                break;
            }
            // Lines that end now are kept only while a callback is registered; the callback is
            // read again, under its lock, when each line is delivered. The copy is let go under
            // the lock too, while the stored reference still holds the host's callback: this
            // thread may be the reactor's, where releasing a host object must never happen.
            // The instance is let go as well: were this its last reference, it is destroyed on
            // a worker (USB::Create).
            bool registered = false;
            {
                std::lock_guard lock(self->readCallbackLock);
                registered = self->readCallback.load() != nullptr;
            }
            self.reset();
            for (auto dropped = splitter.split({bytes.data(), count}, registered); dropped > 0;
                 --dropped) {
                Faults::step(Faults::Step::DropLine);
            }
            if (!splitter.lines().empty()) {
                Faults::step(Faults::Step::DeliverLine);
                if (!reader.ReadsOnCallingThread()) {
                    co_await delivery_then_load(deliver(instance, splitter.lines(), loop->running),
                                                *loop, reader);
                    splitter.clear_lines();
                    continue;
                }
                // A round of the main view read these: they go to the host now, on this thread,
                // with no hand-off.
                deliverBatch(instance, splitter.lines(), loop->running);
                splitter.clear_lines();
            }
            if (on_worker_thread() || on_reactor_thread() || !loop->running.load()) {
                continue;
            }
            // This batch was taken on the main view's thread, whether or not it held lines to
            // deliver (none are kept while no read callback is registered): the thread is the
            // host's, and the loop gives it back before it takes more. More already held waits
            // for the view's next round. A view closed meanwhile (its host may close it from a
            // callback) reads nothing more here, and the loop goes on on a worker: the reactor
            // now fills the reader, as fast as the device sends, so a loop that continued here
            // would keep the host's thread for as long as the device does.
            if (reader.ReadsOnCallingThread()) {
                if (reader.UnconsumedBufferLength() == 0) {
                    continue;
                }
                if (auto dispatcher = CoreApplication::MainDispatcherOrNull()) {
                    co_await next_round(std::move(dispatcher), reader);
                    continue;
                }
            }
            co_await resume_on_worker{};
        }
        // A line begun when reading stopped is dropped. A disconnection stops the loop (or a
        // newer connection, which follows one), and it removed the read callback: a callback
        // registered since belongs to the host's next connection, and this line is not one of
        // that connection's. A device that hangs up, or a removal, ends the loop the same way:
        // only lines that ended before are delivered, as with a failed load, which ends the
        // loop where it stands.
    } catch (...) {
        // Any failure ends reading; nothing is reported to the host.
    }
    try {
        Faults::step(Faults::Step::EndReadLoop);
    } catch (...) {
    }
    if (auto self = instance.lock()) {
        self->endReadLoop(loop);
    }
    loop->finish();
}

async_operation<void> USB::deliver(std::weak_ptr<USB> instance,
                                   std::span<const std::u16string> lines,
                                   const std::atomic<bool>& running) {
    // The dispatcher is looked up for every delivery: the host may have replaced its main view.
    auto dispatcher = CoreApplication::MainView()->CoreWindow()->Dispatcher();
    // The loop waits for this delivery before it touches the lines again, so the handler may
    // refer to them.
    return dispatcher->RunAsync(CoreDispatcherPriority::High, [instance, lines, &running] {
        deliverBatch(instance, lines, running);
    });
}

void USB::deliverBatch(const std::weak_ptr<USB>& instance, std::span<const std::u16string> lines,
                       const std::atomic<bool>& running) {
    // Held while the callbacks run.
    const auto held = instance.lock();
    if (!held) {
        return;
    }
    USB& self = *held;
    // The callback is read under its lock once for the batch, and again only when the host
    // replaced it since (its version tells, with one atomic load a line); it is called after the
    // lock is released: a callback that disconnects would otherwise take deviceLock after
    // readCallbackLock and deadlock with a removal on another thread, which takes them the other
    // way. A copy it replaces is let go outside the lock too, as dropping a host object runs host
    // code.
    ReadCallbackRef callback;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(self.readCallbackLock);
        // Tested under the lock: a disconnection stops the loop before it removes the callback
        // under this lock, so a batch that passes here is one it waits for.
        if (!running.load()) {
            return;
        }
        callback = self.readCallback.load();
        version = self.readCallbackVersion.load(std::memory_order_relaxed);
        std::lock_guard delivery(self.deliveryLock);
        ++self.deliveriesRunning;
        self.deliveringThread = std::this_thread::get_id();
    }
    struct ended {
        USB& self;
        ~ended() {
            {
                std::lock_guard delivery(self.deliveryLock);
                --self.deliveriesRunning;
            }
            self.deliveryDone.notify_all();
        }
    } end{self};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A callback that disconnects stops the loop: the rest of the batch is not delivered, as
        // bytes not read yet would not be. A disconnection on another thread waits for the batch
        // to end, so a line that passes here is delivered before its answer.
        if (!running.load()) {
            return;
        }
        if (self.readCallbackVersion.load(std::memory_order_acquire) != version) {
            ReadCallbackRef replaced;
            std::lock_guard lock(self.readCallbackLock);
            if (!running.load()) {
                return;
            }
            replaced = std::exchange(callback, self.readCallback.load());
            version = self.readCallbackVersion.load(std::memory_order_relaxed);
            // `replaced`, declared before the guard, is let go after the lock is released.
        }
        if (callback) {
            CORVANE_EXPECT_OFF_REACTOR("the read callback");
            if (callback->lines) {
                // The batch shape takes the rest of the batch in this one call.
                callback->lines(lines.subspan(i));
                return;
            }
            callback->each(lines[i]);
        }
    }
}

}  // namespace Corvane
