#include <algorithm>
#include <coroutine>
#include <optional>
#include <vector>

#include "component/fault_injection.h"
#include "component/line_splitter.h"
#include "component/usb.h"
#include "platform/runtime/core_dispatcher.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/data_reader.h"

namespace Corvane {

using namespace Platform;

void USB::backgroundRead(std::shared_ptr<DataReader> reader) {
    backgroundReadStarted.store(true);
    auto running = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard lock(readLoopLock);
        if (readLoopRunning) {
            readLoopRunning->store(false);
        }
        readLoopRunning = running;
    }
    post_to_pool([instance = weak_from_this(), reader = std::move(reader), running] {
        readLoop(instance, reader, running).detach();
    });
}

void USB::stopReadLoop() {
    backgroundReadStarted.store(false);
    std::lock_guard lock(readLoopLock);
    if (readLoopRunning) {
        readLoopRunning->store(false);
    }
}

void USB::endReadLoop(const std::shared_ptr<std::atomic<bool>>& running) {
    running->store(false);
    std::lock_guard lock(readLoopLock);
    // Only the newest loop speaks for backgroundReadStarted: an older loop that ends late must
    // not report a newer connection's reading as stopped.
    if (readLoopRunning == running) {
        backgroundReadStarted.store(false);
    }
}

namespace {

// The most bytes one round of the loop takes from the reader: what one delivery hands to the
// user-interface thread at most. A busy stream fills it, so that two wake-ups (the delivery, and
// the loop's resumption after it) serve thousands of short lines, while a single delivery still
// keeps the user-interface thread for well under a millisecond.
constexpr std::uint32_t batch_bytes = 64u << 10;

// The loop runs partly on the reactor's thread, which must never block: when the loop holds the
// last reference to its instance, the instance's teardown (a disconnection, which may wait for
// written bytes to drain) is handed to the pool.
void let_go(std::shared_ptr<USB>& self) {
    if (self && self.use_count() == 1) {
        post_to_pool([last = std::move(self)] {});
    }
    self.reset();
}

// The wait that follows a batch: for its delivery, and then for bytes to read. When the delivery
// has run and the reader holds nothing, the next load begins right there, on the thread that ran
// the delivery, and the loop resumes where the bytes are read once they arrive (the reactor's
// thread, which continues it without waking anyone); bytes that arrived meanwhile are taken on
// the reactor's thread too. Another pool thread is woken only when reading was stopped meanwhile
// or the delivery failed.
class delivery_then_load {
  public:
    delivery_then_load(async_operation<void> delivery, DataReader& reader,
                       const std::atomic<bool>& running)
        : delivery_(std::move(delivery)), reader_(reader), running_(running) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> loop) {
        delivery_.on_completed([this, loop] {
            const auto resume = [loop] { post_to_pool([loop] { loop.resume(); }); };
            if (delivery_.status() != AsyncStatus::Completed || !running_.load()) {
                resume();
                return;
            }
            if (reader_.UnconsumedBufferLength() > 0) {
                // The reactor read these while the batch was delivered, and is awake for the
                // device's next bytes: the loop takes them there.
                post_to_reactor([loop] { loop.resume(); });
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
            load->on_completed(resume);
        });
    }

    // A load that failed is begun again by the loop, which then meets the failure itself; one
    // that completed left its bytes in the reader.
    void await_resume() const { delivery_.get(); }

  private:
    async_operation<void> delivery_;
    DataReader& reader_;
    const std::atomic<bool>& running_;
};

}  // namespace

task<void> USB::readLoop(std::weak_ptr<USB> instance, std::shared_ptr<DataReader> reader,
                         std::shared_ptr<std::atomic<bool>> running) {
    try {
        line_splitter splitter;
        std::vector<std::uint8_t> bytes(batch_bytes);
        while (running->load()) {
            // A load waits only when the reader holds nothing: bytes buffered already are taken
            // at once, as many as a batch holds, in one step.
            if (reader->UnconsumedBufferLength() == 0 && co_await reader->LoadAsync(1) == 0) {
                continue;
            }
            const auto count = std::min(reader->UnconsumedBufferLength(), batch_bytes);
            reader->ReadBytes({bytes.data(), count});
            auto self = instance.lock();
            if (!self) {
                break;
            }
            // Lines that end now are kept only while a callback is registered; the callback is
            // read again, under its lock, when each line is delivered.
            const bool registered = static_cast<bool>(self->readCallback.load());
            for (auto dropped = splitter.split({bytes.data(), count}, registered); dropped > 0;
                 --dropped) {
                Faults::step(Faults::Step::DropLine);
            }
            if (splitter.lines().empty()) {
                let_go(self);
                continue;
            }
            Faults::step(Faults::Step::DeliverLine);
            co_await delivery_then_load(deliver(*self, splitter.lines(), *running), *reader,
                                        *running);
            splitter.clear_lines();
            let_go(self);
        }
        // A line begun when reading was stopped is dropped. Only a disconnection stops the
        // loop (or a newer connection, which follows one), and it removed the read callback: a
        // callback registered since belongs to the host's next connection, and this line is not
        // one of that connection's.
    } catch (...) {
        // Any failure ends reading; nothing is reported to the host.
    }
    try {
        Faults::step(Faults::Step::EndReadLoop);
    } catch (...) {
    }
    if (auto self = instance.lock()) {
        self->endReadLoop(running);
        let_go(self);
    } else {
        running->store(false);
    }
}

async_operation<void> USB::deliver(USB& self, std::span<const std::u16string> lines,
                                   const std::atomic<bool>& running) {
    // The dispatcher is looked up for every delivery: the host may have replaced its main view.
    auto dispatcher = CoreApplication::MainView()->CoreWindow()->Dispatcher();
    // The loop waits for this delivery before it touches the lines again, so the handler may
    // refer to them.
    return dispatcher->RunAsync(CoreDispatcherPriority::High, [&self, lines, &running] {
        for (const auto& line : lines) {
            // A callback that disconnects stops the loop: the rest of the batch is not delivered,
            // as bytes not read yet would not be.
            if (!running.load()) {
                return;
            }
            // The callback is read under its lock but called after it is released: a callback
            // that disconnects would otherwise take deviceLock after readCallbackLock and
            // deadlock with a removal on another thread, which takes them the other way.
            ReadCallbackRef callback;
            {
                std::lock_guard lock(self.readCallbackLock);
                // Tested again under the lock: a disconnection stops the loop before it removes
                // the callback under this lock, so a call that passes here is one it waits for.
                if (!running.load()) {
                    return;
                }
                callback = self.readCallback.load();
                if (callback) {
                    std::lock_guard delivery(self.deliveryLock);
                    ++self.deliveriesRunning;
                    self.deliveringThread = std::this_thread::get_id();
                }
            }
            if (callback) {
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
                (*callback)(line);
            }
        }
    });
}

}  // namespace Corvane
