#include "platform/serial/data_reader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include "platform/runtime/core_dispatcher.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/serial_port.h"

namespace Corvane::Platform {

namespace {

// The reader keeps up to this much unread; beyond it, it stops reading and the kernel (and then
// the far end's flow control, or its driver) holds the rest.
constexpr std::size_t buffer_bound = 4u << 20;
// The largest single read: one system call per burst of the device's input.
constexpr std::size_t read_chunk = 64u << 10;
// How often, while a device read on a dispatcher's thread is sending, the reactor looks whether
// that thread still runs its rounds; one that ran none meanwhile while the device has input is
// behind, and the reactor reads for it until it runs again.
constexpr std::chrono::milliseconds round_check{10};

}  // namespace

/// The reader's state. It drains the device whenever it is readable, into a buffer of its own;
/// loads only look at that buffer. Readability comes from the pool's reactor, or, for a reader
/// given a dispatcher, from the dispatcher's rounds, which read on its thread. Operations complete
/// outside the lock, since their continuations run inline and may call back into the reader.
class DataReader::impl : public port_observer,
                         public dispatcher_source,
                         public std::enable_shared_from_this<impl> {
  public:
    impl(std::shared_ptr<SerialDevice::impl> port, std::shared_ptr<CoreDispatcher> dispatcher)
        : port_(std::move(port)),
          dispatcher_(std::move(dispatcher)),
          check_(reactor_io_context()) {}

    void start() {
        if (!port_->attach(weak_from_this())) {
            std::lock_guard lock(mutex_);
            failure_ = port_->closed_error();
            dispatcher_.reset();
            return;
        }
        if (dispatcher_) {
            const auto token = dispatcher_->AddSource(weak_from_this());
            std::lock_guard lock(mutex_);
            token_ = token;
            if (token_ == 0) {
                dispatcher_.reset();
            }
        }
        arm();
    }

    bool reads_on_calling_thread() const {
        std::lock_guard lock(mutex_);
        return dispatcher_ && !closed_ && dispatcher_->HasThreadAccess();
    }

    // A round of the dispatcher found the device readable (or hung up): one chunk is read, and a
    // pending load completes here, on the dispatcher's thread.
    void source_ready(std::uint32_t events) override {
        static_cast<void>(events);
        {
            std::lock_guard lock(mutex_);
            if (!dispatcher_ || !watched_) {
                return;
            }
            ++rounds_;
            // The thread runs its rounds: the reactor stops reading for it.
            backstop_ = false;
            if (closed_ || failure_ || draining_) {
                return;
            }
            draining_ = true;
        }
        // Holds the reader while its load's continuation runs: the read loop may let go of it.
        const auto self = shared_from_this();
        drain(1);
        std::optional<async_operation<std::uint32_t>> completed;
        std::optional<hresult_error> failed;
        std::uint32_t answer = 0;
        bool unwatch = false;
        {
            std::lock_guard lock(mutex_);
            take_pending_locked(completed, failed, answer);
            // At the bound, or once the device failed, the device leaves the wait set: its level
            // would otherwise keep the host's loop awake for input nobody takes.
            if (watched_ && (failure_ || closed_ || unread_locked() >= buffer_bound)) {
                watched_ = false;
                paused_ = !failure_ && !closed_;
                unwatch = true;
            }
        }
        if (unwatch) {
            leave_wait_set(failure_now());
        }
        finish(completed, failed, answer);
    }

    void dispatcher_closed() override {
        std::shared_ptr<CoreDispatcher> left;
        {
            std::lock_guard lock(mutex_);
            if (!dispatcher_) {
                return;
            }
            watched_ = false;
            left.swap(dispatcher_);
        }
        port_->watch_readable(left->WaitHandle(), 0, false);
        // From here on the reactor reads the device, as for a reader without a dispatcher: a wait
        // that is out already now reads when it reports.
        arm();
    }

    async_operation<std::uint32_t> load(std::uint32_t count) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return async_operation<std::uint32_t>::failed(closed_error());
        }
        if (pending_) {
            return async_operation<std::uint32_t>::failed(
                hresult_error(errc::illegal_state, u"A load is already pending on this reader"));
        }
        const std::size_t unread = unread_locked();
        if (unread > 0 || count == 0) {
            return completed_load(loaded(unread, count));
        }
        if (failure_) {
            return async_operation<std::uint32_t>::failed(*failure_);
        }
        pending_.emplace();
        pending_count_ = count;
        return *pending_;
    }

    std::uint8_t read_byte() {
        std::uint8_t byte = 0;
        read_bytes({&byte, 1});
        return byte;
    }

    void read_bytes(std::span<std::uint8_t> bytes) {
        bool resume = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                throw closed_error();
            }
            if (unread_locked() < bytes.size()) {
                throw hresult_error(errc::illegal_state,
                                    bytes.size() == 1
                                        ? u"No byte is loaded: the reader's buffer is empty"
                                        : u"Fewer bytes are loaded than were asked for");
            }
            std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), bytes.size(),
                        bytes.begin());
            head_ += bytes.size();
            // An empty buffer starts over at its front, unless a read is filling it right now.
            if (head_ == tail_ && !draining_) {
                head_ = tail_ = 0;
            }
            resume = paused_ && unread_locked() < buffer_bound;
            if (dispatcher_ && dispatcher_->HasThreadAccess()) {
                // The dispatcher's thread takes bytes again: it reads for itself.
                backstop_ = false;
            }
        }
        if (resume) {
            arm();
        }
    }

    std::uint32_t unconsumed() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint32_t>(std::min<std::size_t>(unread_locked(), UINT32_MAX));
    }

    void close() {
        std::optional<async_operation<std::uint32_t>> pending;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            pending.swap(pending_);
            check_.cancel();
        }
        leave_wait_set(true);
        if (pending) {
            pending->fail(closed_error());
        }
    }

    void port_closed() override {
        std::optional<async_operation<std::uint32_t>> pending;
        {
            std::lock_guard lock(mutex_);
            if (!failure_) {
                failure_ = port_->closed_error();
            }
            pending.swap(pending_);
        }
        // The port took its descriptor out of the wait set itself.
        leave_wait_set(true);
        if (pending) {
            pending->fail(port_->closed_error());
        }
    }

  private:
    std::size_t unread_locked() const { return tail_ - head_; }

    static std::uint32_t loaded(std::size_t unread, std::uint32_t count) {
        return static_cast<std::uint32_t>(std::min<std::size_t>(unread, count));
    }

    // A load that finds bytes buffered answers at once. The usual answer, one byte, is one shared
    // operation that completed when it was made: a completed operation never changes again, so
    // every reader may hand out the same one, and such a load allocates nothing.
    static async_operation<std::uint32_t> completed_load(std::uint32_t count) {
        if (count == 1) {
            static const auto one = async_operation<std::uint32_t>::completed(1);
            return one;
        }
        return async_operation<std::uint32_t>::completed(count);
    }

    static hresult_error closed_error() {
        return hresult_error(errc::closed, u"The reader was closed");
    }

    // Asks for readability, unless reading is over or the buffer is at its bound. A reader without
    // a dispatcher asks the reactor for one report. A reader with one puts the device into the
    // dispatcher's wait set, where it stays (level-triggered), and keeps one watch on the reactor
    // as well: a wait that tells when input begins, or, while the dispatcher's thread is behind,
    // the reactor's own reading; none while the reactor's looks run (start_check_locked).
    void arm() {
        std::shared_ptr<CoreDispatcher> dispatcher;
        std::uint64_t token = 0;
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || failure_) {
                return;
            }
            if (unread_locked() >= buffer_bound) {
                paused_ = true;
                return;
            }
            paused_ = false;
            if (dispatcher_ && !watched_) {
                watched_ = true;
                dispatcher = dispatcher_;
                token = token_;
            }
            if (!waiting_ && !draining_ && !checking_) {
                waiting_ = true;
                wait = true;
            }
        }
        if (dispatcher && !port_->watch_readable(dispatcher->WaitHandle(), token, true)) {
            if (port_->is_closed()) {
                port_closed();
                return;
            }
            // The device has no descriptor of its own: the reactor reads it.
            {
                std::lock_guard lock(mutex_);
                watched_ = false;
                dispatcher_.reset();
            }
            dispatcher->RemoveSource(token);
        }
        if (!wait) {
            return;
        }
        auto self = shared_from_this();
        if (!port_->wait(false, [self](const std::error_code& ec) { self->readable(ec); })) {
            port_closed();
        }
    }

    // Under the lock: the reactor looks at the dispatcher's rounds after round_check.
    void start_check_locked() {
        if (checking_) {
            return;
        }
        checking_ = true;
        rounds_seen_ = rounds_;
        check_.expires_after(round_check);
        check_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
            if (auto self = weak.lock(); self && ec != asio::error::operation_aborted) {
                self->check_rounds();
            }
        });
    }

    // On the reactor's thread. A thread that ran rounds since the last look keeps up, and is
    // looked at again; one that ran none while the device has input is behind (its host's loop
    // does not pump, or a callback holds it), and the reactor reads for it, into the buffer up to
    // its bound, until it runs a round again. A device with no input has gone quiet: a wait
    // tells when it sends again, and the looks stop, so a silent device costs no wake-up.
    void check_rounds() {
        bool behind = false;
        {
            std::lock_guard lock(mutex_);
            checking_ = false;
            if (closed_ || failure_) {
                return;
            }
            if (dispatcher_ && rounds_ != rounds_seen_) {
                start_check_locked();
                return;
            }
        }
        if (port_->readable_now()) {
            // Also for a reader whose dispatcher closed meanwhile: the reactor reads from now on.
            std::lock_guard lock(mutex_);
            backstop_ = true;
            behind = !waiting_ && !draining_ && !paused_;
            if (behind) {
                // As if the reactor had reported the device readable.
                waiting_ = true;
            }
        }
        if (behind) {
            readable({});
        } else {
            arm();
        }
    }

    void readable(const std::error_code& ec) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = false;
            if (closed_ || failure_ || ec == asio::error::operation_aborted) {
                return;
            }
            if (dispatcher_ && (!backstop_ || draining_)) {
                // The device is read on the dispatcher's thread: this wait only tells that input
                // began, and the reactor looks, from now on while input comes, whether that
                // thread keeps up. Nothing is read here, and the wait is not renewed meanwhile,
                // so a stream read there wakes this thread only for those looks.
                start_check_locked();
                return;
            }
            if (ec) {
                failure_ = port_->failure(ec.value(), "wait for input from");
            } else {
                draining_ = true;
            }
        }
        if (!ec) {
            drain(SIZE_MAX);
        }
        std::optional<async_operation<std::uint32_t>> completed;
        std::optional<hresult_error> failed;
        std::uint32_t answer = 0;
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            take_pending_locked(completed, failed, answer);
            again = !failure_;
        }
        if (again) {
            arm();
        }
        // Completing the load is the last thing this handler does: a read loop that continues on
        // this thread (post_to_reactor) runs right behind it, without waking another.
        finish(completed, failed, answer);
    }

    // Takes the pending load when it can answer: with bytes, or with the failure.
    void take_pending_locked(std::optional<async_operation<std::uint32_t>>& completed,
                             std::optional<hresult_error>& failed, std::uint32_t& answer) {
        const std::size_t unread = unread_locked();
        if (pending_ && (unread > 0 || failure_)) {
            completed.swap(pending_);
            if (unread > 0) {
                answer = loaded(unread, pending_count_);
            } else {
                failed = failure_;
            }
        }
    }

    static void finish(std::optional<async_operation<std::uint32_t>>& completed,
                       const std::optional<hresult_error>& failed, std::uint32_t answer) {
        if (!completed) {
            return;
        }
        if (failed) {
            completed->fail(*failed);
        } else {
            completed->complete(answer);
        }
    }

    bool failure_now() const {
        std::lock_guard lock(mutex_);
        return failure_.has_value() || closed_;
    }

    // Takes the device out of the dispatcher's wait set; with `forget`, the dispatcher forgets
    // the reader too, which reads nothing more.
    void leave_wait_set(bool forget) {
        std::shared_ptr<CoreDispatcher> dispatcher;
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mutex_);
            if (!dispatcher_) {
                return;
            }
            watched_ = false;
            dispatcher = dispatcher_;
            token = token_;
            if (forget) {
                dispatcher_.reset();
            }
        }
        port_->watch_readable(dispatcher->WaitHandle(), token, false);
        if (forget) {
            dispatcher->RemoveSource(token);
        }
    }

    // Reads what the device holds, up to the bound and at most `reads` chunks. One read for a burst
    // that fits a chunk: when a read answers less than asked, the device is empty for now, and the
    // next wait (the reactor polls the descriptor again when it is armed) reports anything that
    // came meanwhile. A dispatcher's round reads one chunk, so that a fast device cannot keep
    // its thread from the host's other work or from other devices. The lock
    // is not held across the read itself, so that the consumer takes bytes meanwhile instead of
    // waiting for the system call: the read fills storage past the unread bytes, which only this
    // drain moves or resizes, and draining_ keeps the consumer from starting the buffer over.
    void drain(std::size_t reads) {
        for (;;) {
            std::uint8_t* into = nullptr;
            std::size_t want = 0;
            {
                std::lock_guard lock(mutex_);
                const std::size_t unread = unread_locked();
                if (closed_ || unread >= buffer_bound) {
                    draining_ = false;
                    return;
                }
                want = std::min(read_chunk, buffer_bound - unread);
                if (buffer_.size() - tail_ < want) {
                    // Unread bytes move to the front when that costs no more than the consumer
                    // already took (at most as many bytes as lie before them), or when the storage
                    // could not hold them otherwise; else the storage grows. It never shrinks, and
                    // is at most the bound plus one chunk. A pty hands over a few kilobytes a
                    // read: moving every unread byte before each read would copy the whole buffer
                    // for each of them while nobody consumes.
                    if (head_ >= unread || tail_ + want > buffer_bound + read_chunk) {
                        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
                                  buffer_.begin() + static_cast<std::ptrdiff_t>(tail_),
                                  buffer_.begin());
                        tail_ -= head_;
                        head_ = 0;
                    }
                    if (buffer_.size() - tail_ < want) {
                        // Growing once to the most it can hold: a vector that doubled on the way
                        // would copy the unread bytes each time, with both copies resident.
                        if (tail_ + want > read_chunk) {
                            buffer_.reserve(buffer_bound + read_chunk);
                        }
                        buffer_.resize(tail_ + want);
                    }
                }
                into = buffer_.data() + tail_;
            }
            int error = 0;
            const ssize_t n = port_->read_some(into, want, error);
            std::lock_guard lock(mutex_);
            if (n > 0) {
                tail_ += static_cast<std::size_t>(n);
                if (static_cast<std::size_t>(n) == want && --reads > 0) {
                    continue;
                }
                draining_ = false;
                return;
            }
            draining_ = false;
            if (n < 0 && error == EAGAIN) {
                return;
            }
            // read() answering 0 on a tty in non-canonical mode means hang-up (the driver's
            // hung-up file operations); a pty whose master closed answers EIO. Either way the
            // device is gone, and reading stops here rather than spinning on a descriptor that
            // stays readable forever.
            if (n == 0 || cause_of_errno(error) == errc::device_removed) {
                port_->mark_gone();
                failure_ = port_->failure(n == 0 ? EIO : error, "read from");
            } else if (error == EBADF) {
                failure_ = port_->closed_error();
            } else {
                failure_ = port_->failure(error, "read from");
            }
            return;
        }
    }

    std::shared_ptr<SerialDevice::impl> port_;
    mutable std::mutex mutex_;
    // The unread bytes are buffer_[head_, tail_).
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool closed_ = false;
    bool waiting_ = false;
    bool paused_ = false;
    // A drain is reading from the device into the buffer, outside the lock.
    bool draining_ = false;
    std::optional<hresult_error> failure_;
    std::optional<async_operation<std::uint32_t>> pending_;
    std::uint32_t pending_count_ = 0;
    // The dispatcher on whose thread the device is read, while it is (null: the reactor reads
    // it), the reader's token there, and whether the device is in its wait set now.
    std::shared_ptr<CoreDispatcher> dispatcher_;
    std::uint64_t token_ = 0;
    bool watched_ = false;
    // The reactor's looks at the dispatcher's rounds: how many rounds read the device, how many
    // had at the last look, whether a look is due, and whether the reactor reads for a thread
    // that is behind.
    std::uint64_t rounds_ = 0;
    std::uint64_t rounds_seen_ = 0;
    bool checking_ = false;
    bool backstop_ = false;
    asio::steady_timer check_;
};

DataReader::DataReader(std::shared_ptr<Platform::InputStream> stream)
    : DataReader(std::move(stream), nullptr) {}

DataReader::DataReader(std::shared_ptr<Platform::InputStream> stream,
                       std::shared_ptr<CoreDispatcher> dispatcher) {
    if (!stream || !stream->state()) {
        throw hresult_error(errc::invalid_argument, u"A reader needs an input stream");
    }
    impl_ = std::make_shared<impl>(stream->state()->port(), std::move(dispatcher));
    impl_->start();
}

bool DataReader::ReadsOnCallingThread() const {
    return impl_->reads_on_calling_thread();
}

DataReader::~DataReader() {
    if (impl_) {
        impl_->close();
    }
}

async_operation<std::uint32_t> DataReader::LoadAsync(std::uint32_t count) {
    return impl_->load(count);
}

std::uint8_t DataReader::ReadByte() {
    return impl_->read_byte();
}

void DataReader::ReadBytes(std::span<std::uint8_t> bytes) {
    impl_->read_bytes(bytes);
}

std::uint32_t DataReader::UnconsumedBufferLength() const {
    return impl_->unconsumed();
}

void DataReader::Close() {
    impl_->close();
}

}  // namespace Corvane::Platform
