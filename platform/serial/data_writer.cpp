#include "platform/serial/data_writer.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include <asio/error.hpp>

#include "platform/runtime/text.h"
#include "platform/serial/serial_port.h"

namespace Corvane::Platform {

namespace {

bool is_high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

std::uint8_t* put_unit(std::uint8_t* out, char16_t unit, bool big_endian) {
    const auto high = static_cast<std::uint8_t>(unit >> 8);
    const auto low = static_cast<std::uint8_t>(unit & 0xFF);
    *out++ = big_endian ? high : low;
    *out++ = big_endian ? low : high;
    return out;
}

// UTF-16 in either byte order, with an unpaired surrogate replaced by U+FFFD as in UTF-8. Every
// unit of the text gives one unit out, so the bytes written are always 2 * text.size().
void encode_utf16(std::u16string_view text, std::uint8_t* out, bool big_endian) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            out = put_unit(out, c, big_endian);
            out = put_unit(out, text[++i], big_endian);
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            out = put_unit(out, u'\uFFFD', big_endian);
        } else {
            out = put_unit(out, c, big_endian);
        }
    }
}

// The most pieces one gathering write takes: enough for many short lines, far below IOV_MAX.
constexpr int max_gathered = 64;

// Below this size a chunk of the buffer grows in place, so that many short texts make few
// chunks; beyond it a text that does not fit gets a chunk of its own, so that a large buffer is
// never copied into a larger one.
constexpr std::size_t small_chunk = 64 * 1024;

}  // namespace

/// The writer's state: the bytes written since the last store, and the stores not yet written,
/// in order. One store at a time is being written (`active_`); it writes what the device takes,
/// then waits on the reactor for writability, so no thread ever blocks on a full device.
///
/// Text is encoded straight into the buffer, which is a list of chunks: a large text costs its
/// encoded size once, and is never copied again on its way to the device.
class DataWriter::impl : public port_observer, public std::enable_shared_from_this<impl> {
  public:
    explicit impl(std::shared_ptr<SerialDevice::impl> port) : port_(std::move(port)) {}

    void start() {
        if (!port_->attach(weak_from_this())) {
            std::lock_guard lock(mutex_);
            failure_ = port_->closed_error();
        }
    }

    Platform::UnicodeEncoding encoding() const {
        std::lock_guard lock(mutex_);
        return encoding_;
    }

    void set_encoding(Platform::UnicodeEncoding value) {
        if (value != Platform::UnicodeEncoding::Utf8 &&
            value != Platform::UnicodeEncoding::Utf16LE &&
            value != Platform::UnicodeEncoding::Utf16BE) {
            throw hresult_error(errc::invalid_argument, u"Unknown text encoding");
        }
        std::lock_guard lock(mutex_);
        encoding_ = value;
    }

    std::uint32_t write_string(std::u16string_view text) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throw closed_error();
        }
        if (encoding_ == Platform::UnicodeEncoding::Utf8) {
            const std::size_t length = utf8_length(text);
            encode_utf8(text, reinterpret_cast<char*>(append(length)));
            return static_cast<std::uint32_t>(length);
        }
        const std::size_t length = 2 * text.size();
        encode_utf16(text, append(length), encoding_ == Platform::UnicodeEncoding::Utf16BE);
        return static_cast<std::uint32_t>(length);
    }

    async_operation<std::uint32_t> store() {
        async_operation<std::uint32_t> operation;
        bool pump_now = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return async_operation<std::uint32_t>::failed(closed_error());
            }
            if (failure_) {
                return async_operation<std::uint32_t>::failed(*failure_);
            }
            // A store that finds bytes of earlier stores still waiting is refused when they and
            // its own would pass the bound; one that finds the writer drained is always taken, so
            // a single large write is never refused for its size alone.
            constexpr std::size_t bound = DataWriter::max_waiting_bytes;
            if (waiting_ > 0 && buffered_ > bound - std::min(waiting_, bound)) {
                // The refused store takes its bytes with it: a later store must not send half
                // of a line whose caller was told it failed.
                const std::size_t waiting = waiting_;
                buffer_.clear();
                buffered_ = 0;
                return async_operation<std::uint32_t>::failed(not_taking_data(waiting));
            }
            if (stores_.empty() && !active_ && buffered_ > 0) {
                // Nothing waits before this store: what the device takes now goes out here, on
                // the caller's thread, and a store it takes whole costs no queueing at all.
                if (const auto written = write_buffer_locked()) {
                    return async_operation<std::uint32_t>::completed(*written);
                }
            }
            stores_.push_back(pending_store{std::move(buffer_), buffered_, 0, 0, operation});
            waiting_ += buffered_;
            buffer_ = {};
            buffered_ = 0;
            // Bytes the device took already (write_buffer_locked) are counted as written.
            if (taken_ > 0) {
                const std::size_t taken = std::exchange(taken_, 0);
                advance(taken);
                waiting_ -= taken;
            }
            if (!active_) {
                active_ = true;
                pump_now = true;
            }
        }
        if (pump_now) {
            pump();
        }
        return operation;
    }

    void close() {
        std::deque<pending_store> ended;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            buffer_.clear();
            buffered_ = 0;
            waiting_ = 0;
            ended.swap(stores_);
        }
        for (auto& s : ended) {
            s.operation.fail(closed_error());
        }
    }

    void port_closed() override {
        std::deque<pending_store> ended;
        {
            std::lock_guard lock(mutex_);
            if (!failure_) {
                failure_ = port_->closed_error();
            }
            waiting_ = 0;
            ended.swap(stores_);
        }
        for (auto& s : ended) {
            s.operation.fail(port_->closed_error());
        }
    }

  private:
    using chunks = std::vector<std::vector<std::uint8_t>>;

    struct pending_store {
        chunks bytes;
        std::size_t size = 0;     // all bytes of the store
        std::size_t chunk = 0;    // the chunk being written
        std::size_t written = 0;  // bytes of that chunk written
        async_operation<std::uint32_t> operation;
    };

    static hresult_error closed_error() {
        return hresult_error(errc::closed, u"The writer was closed");
    }

    hresult_error not_taking_data(std::size_t waiting) const {
        return hresult_error(
            errc::failed, to_utf16("The device is not taking data: " + std::to_string(waiting) +
                                   " bytes are still waiting to be written to " + port_->node()));
    }

    // Room for `length` more bytes at the end of the buffer. Called with the lock held.
    std::uint8_t* append(std::size_t length) {
        if (buffer_.empty() || (buffer_.back().size() + length > buffer_.back().capacity() &&
                                buffer_.back().size() + length > small_chunk)) {
            buffer_.emplace_back().reserve(std::max(length, std::min(small_chunk, 4 * length)));
        }
        auto& tail = buffer_.back();
        const std::size_t before = tail.size();
        tail.resize(before + length);
        buffered_ += length;
        return tail.data() + before;
    }

    // Writes the buffer to the device at once. Answers its size when the device took all of it,
    // keeping the first chunk's storage for the next store; otherwise leaves the buffer to be
    // queued, with taken_ telling how much of it the device took (a device that failed fails
    // the store again when it is pumped). Called with the lock held.
    std::optional<std::uint32_t> write_buffer_locked() {
        iovec pieces[max_gathered];
        int count = 0;
        for (auto& chunk : buffer_) {
            if (!chunk.empty() && count < max_gathered) {
                pieces[count++] = iovec{chunk.data(), chunk.size()};
            }
        }
        if (count == 0 || static_cast<std::size_t>(count) < buffer_.size()) {
            return std::nullopt;
        }
        int error = 0;
        const ssize_t n = count == 1
                              ? port_->write_some(pieces[0].iov_base, pieces[0].iov_len, error)
                              : port_->write_gathered(pieces, count, error);
        if (n <= 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < buffered_) {
            taken_ = static_cast<std::size_t>(n);
            return std::nullopt;
        }
        const auto written = static_cast<std::uint32_t>(buffered_);
        buffer_.resize(1);
        if (buffer_.front().capacity() > small_chunk) {
            buffer_.clear();
        } else {
            buffer_.front().clear();
        }
        buffered_ = 0;
        return written;
    }

    // The unwritten bytes of the queued stores, in order, as pieces for one gathering write.
    // Called with the lock held.
    int gather(iovec (&pieces)[max_gathered]) {
        int count = 0;
        for (auto& store : stores_) {
            for (std::size_t c = store.chunk; c < store.bytes.size(); ++c) {
                const std::size_t from = c == store.chunk ? store.written : 0;
                auto& bytes = store.bytes[c];
                if (bytes.size() == from) {
                    continue;
                }
                pieces[count++] = iovec{bytes.data() + from, bytes.size() - from};
                if (count == max_gathered) {
                    return count;
                }
            }
        }
        return count;
    }

    // Counts `n` bytes written, from the first queued store on, in the order gather took them.
    // Called with the lock held.
    void advance(std::size_t n) {
        for (auto& store : stores_) {
            while (n > 0 && store.chunk < store.bytes.size()) {
                auto& bytes = store.bytes[store.chunk];
                const std::size_t take = std::min(n, bytes.size() - store.written);
                store.written += take;
                n -= take;
                if (store.written == bytes.size()) {
                    // A written chunk is let go at once, not when the whole store is done.
                    bytes = {};
                    ++store.chunk;
                    store.written = 0;
                }
            }
            if (n == 0) {
                return;
            }
        }
    }

    // Writes the queued stores in order until the device would block, then waits for
    // writability. Runs on the caller of store() or on the reactor's thread (a writability wait),
    // never on two threads at once (`active_`). Completes finished stores after releasing the lock.
    void pump() {
        std::vector<std::pair<async_operation<std::uint32_t>, std::uint32_t>> done;
        std::deque<pending_store> failed;
        std::optional<hresult_error> failure;
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            while (!stores_.empty() && !closed_ && !failure_) {
                pending_store& head = stores_.front();
                if (head.chunk < head.bytes.size() &&
                    head.written == head.bytes[head.chunk].size()) {
                    // A written chunk is let go at once, not when the whole store is done.
                    head.bytes[head.chunk] = {};
                    ++head.chunk;
                    head.written = 0;
                    continue;
                }
                if (head.chunk == head.bytes.size()) {
                    done.emplace_back(head.operation, static_cast<std::uint32_t>(head.size));
                    stores_.pop_front();
                    continue;
                }
                // Every store that waits goes out in one system call (up to max_gathered
                // pieces): stores made while the device did not take data queue here, and leave
                // together once it does.
                iovec pieces[max_gathered];
                const int count = gather(pieces);
                int error = 0;
                const ssize_t n =
                    count == 1 ? port_->write_some(pieces[0].iov_base, pieces[0].iov_len, error)
                               : port_->write_gathered(pieces, count, error);
                if (n > 0) {
                    advance(static_cast<std::size_t>(n));
                    waiting_ -= static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && error == EAGAIN) {
                    wait = true;
                    break;
                }
                if (error == EBADF) {
                    failure_ = port_->closed_error();
                } else {
                    if (cause_of_errno(error) == errc::device_removed) {
                        port_->mark_gone();
                    }
                    failure_ = port_->failure(n == 0 ? EIO : error, "write to");
                }
            }
            if (failure_ || closed_) {
                failure = failure_ ? *failure_ : closed_error();
                failed.swap(stores_);
                waiting_ = 0;
            }
            active_ = wait;
        }
        for (auto& [operation, count] : done) {
            operation.complete(count);
        }
        for (auto& s : failed) {
            s.operation.fail(*failure);
        }
        if (wait) {
            auto self = shared_from_this();
            if (!port_->wait(true, [self](const std::error_code& ec) { self->writable(ec); })) {
                port_closed();
                std::lock_guard lock(mutex_);
                active_ = false;
            }
        }
    }

    void writable(const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            std::lock_guard lock(mutex_);
            active_ = false;
            return;
        }
        pump();
    }

    std::shared_ptr<SerialDevice::impl> port_;
    mutable std::mutex mutex_;
    Platform::UnicodeEncoding encoding_ = Platform::UnicodeEncoding::Utf8;
    chunks buffer_;
    std::size_t buffered_ = 0;  // bytes in buffer_
    std::deque<pending_store> stores_;
    std::size_t waiting_ = 0;  // bytes of stores_ not yet taken by the device
    std::size_t taken_ = 0;    // bytes of buffer_ the device took before it was queued
    bool active_ = false;
    bool closed_ = false;
    std::optional<hresult_error> failure_;
};

DataWriter::DataWriter(std::shared_ptr<Platform::OutputStream> stream) {
    if (!stream || !stream->state()) {
        throw hresult_error(errc::invalid_argument, u"A writer needs an output stream");
    }
    impl_ = std::make_shared<impl>(stream->state()->port());
    impl_->start();
}

DataWriter::~DataWriter() {
    if (impl_) {
        impl_->close();
    }
}

Platform::UnicodeEncoding DataWriter::UnicodeEncoding() const {
    return impl_->encoding();
}

void DataWriter::UnicodeEncoding(Platform::UnicodeEncoding value) {
    impl_->set_encoding(value);
}

std::uint32_t DataWriter::WriteString(std::u16string_view text) {
    return impl_->write_string(text);
}

async_operation<std::uint32_t> DataWriter::StoreAsync() {
    return impl_->store();
}

void DataWriter::Close() {
    impl_->close();
}

}  // namespace Corvane::Platform
