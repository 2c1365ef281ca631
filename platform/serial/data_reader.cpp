#include "platform/serial/data_reader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/error.hpp>

#include "platform/runtime/thread_pool.h"
#include "platform/serial/serial_port.h"

namespace Corvane::Platform {

namespace {

// The reader keeps up to this much unread; beyond it, it stops reading and the kernel (and then
// the far end's flow control, or its driver) holds the rest.
constexpr std::size_t buffer_bound = 4u << 20;
// The largest single read: one system call per burst of the device's input.
constexpr std::size_t read_chunk = 64u << 10;

}  // namespace

/// The reader's state. It drains the device whenever the reactor reports it readable, into a
/// buffer of its own; loads only look at that buffer. Operations complete outside the lock, since
/// their continuations run inline and may call back into the reader.
class DataReader::impl : public port_observer, public std::enable_shared_from_this<impl> {
  public:
    explicit impl(std::shared_ptr<SerialDevice::impl> port) : port_(std::move(port)) {}

    void start() {
        if (!port_->attach(weak_from_this())) {
            std::lock_guard lock(mutex_);
            failure_ = port_->closed_error();
            return;
        }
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
        }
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

    // Asks the reactor to report readability, unless a wait is out already or reading is over.
    void arm() {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || failure_ || waiting_ || draining_) {
                return;
            }
            if (unread_locked() >= buffer_bound) {
                paused_ = true;
                return;
            }
            paused_ = false;
            waiting_ = true;
        }
        auto self = shared_from_this();
        if (!port_->wait(false, [self](const std::error_code& ec) { self->readable(ec); })) {
            port_closed();
        }
    }

    void readable(const std::error_code& ec) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = false;
            if (closed_ || failure_ || ec == asio::error::operation_aborted) {
                return;
            }
            if (ec) {
                failure_ = port_->failure(ec.value(), "wait for input from");
            } else {
                draining_ = true;
            }
        }
        if (!ec) {
            drain();
        }
        std::optional<async_operation<std::uint32_t>> completed;
        std::optional<hresult_error> failed;
        std::uint32_t answer = 0;
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            const std::size_t unread = unread_locked();
            if (pending_ && (unread > 0 || failure_)) {
                completed.swap(pending_);
                if (unread > 0) {
                    answer = loaded(unread, pending_count_);
                } else {
                    failed = failure_;
                }
            }
            again = !failure_;
        }
        if (again) {
            arm();
        }
        if (completed) {
            // Completing the load is the last thing this handler does, so the coroutine that
            // waited for it (the read loop) continues on this thread rather than waking another.
            pool_continuation_scope continuation;
            if (failed) {
                completed->fail(*failed);
            } else {
                completed->complete(answer);
            }
        }
    }

    // Reads what the device holds, up to the bound. One read for a burst that fits a chunk: when
    // a read answers less than asked, the device is empty for now, and the next wait (the reactor
    // polls the descriptor again when it is armed) reports anything that came meanwhile. The lock
    // is not held across the read itself, so that the consumer takes bytes meanwhile instead of
    // waiting for the system call: the read fills storage past the unread bytes, which only this
    // drain moves or resizes, and draining_ keeps the consumer from starting the buffer over.
    void drain() {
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
                if (static_cast<std::size_t>(n) == want) {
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
};

DataReader::DataReader(std::shared_ptr<Platform::InputStream> stream) {
    if (!stream || !stream->state()) {
        throw hresult_error(errc::invalid_argument, u"A reader needs an input stream");
    }
    impl_ = std::make_shared<impl>(stream->state()->port());
    impl_->start();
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
