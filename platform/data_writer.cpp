/*
 * Encodes text into a memory buffer and sends it to a serial port without blocking the caller on a
 * full device. Writing a string only appends bytes; a store detaches the buffer as one queue entry
 * and, if the queue is idle, starts pumping on the calling thread. When the device is full, a wait
 * callback takes the pumping up again. One mutex guards the buffer, the queue and the flags, and
 * operations are completed or failed after it is released. Closing the writer or losing the port
 * fails whatever is still queued.
 */
#include "platform/data_writer.h"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/error.hpp>

#include "platform/serial_port.h"
#include "platform/text.h"

namespace Corvane::Platform {

namespace {

bool is_high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Shifting makes the result independent of the machine's own byte order: U+20AC becomes 20 AC in
// big-endian and AC 20 in little-endian.
void put_unit(std::vector<std::uint8_t>& out, char16_t unit, bool big_endian) {
    const auto high = static_cast<std::uint8_t>(unit >> 8);
    const auto low = static_cast<std::uint8_t>(unit & 0xFF);
    if (big_endian) {
        out.push_back(high);
        out.push_back(low);
    } else {
        out.push_back(low);
        out.push_back(high);
    }
}

// UTF-16 in either byte order, with an unpaired surrogate replaced by U+FFFD as in UTF-8.
void append_utf16(std::vector<std::uint8_t>& out, std::u16string_view text, bool big_endian) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // The length test must come before text[i + 1] is read. In little-endian the pair D83D
        // DE00 becomes 3D D8 00 DE, while D83D at the end of the text falls to the next branch and
        // becomes FD FF.
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            put_unit(out, c, big_endian);
            // Advancing here consumes the low half, which the loop would otherwise meet again and
            // replace as unpaired.
            put_unit(out, text[++i], big_endian);
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            put_unit(out, u'\uFFFD', big_endian);
        } else {
            put_unit(out, c, big_endian);
        }
    }
}

}  // namespace

/// The writer's state: the bytes written since the last store, and the stores not yet written,
/// in order. One store at a time is being written (`active_`); it writes what the device takes,
/// then waits on the reactor for writability, so no thread ever blocks on a full device.
class DataWriter::impl : public port_observer, public std::enable_shared_from_this<impl> {
  public:
    explicit impl(std::shared_ptr<SerialDevice::impl> port) : port_(std::move(port)) {}

    // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
    // object. A refused attach is not thrown; it is kept and answered by store().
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

    // Applies to later writes only: bytes already buffered keep their encoding, so one store can
    // mix encodings.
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
        const std::size_t before = buffer_.size();
        if (encoding_ == Platform::UnicodeEncoding::Utf8) {
            const std::string bytes = to_utf8(text);
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        } else {
            append_utf16(buffer_, text, encoding_ == Platform::UnicodeEncoding::Utf16BE);
        }
        // Counts bytes, not characters: "€" gives 3 in UTF-8 and 2 in UTF-16.
        return static_cast<std::uint32_t>(buffer_.size() - before);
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
            stores_.push_back(pending_store{std::move(buffer_), 0, operation});
            // A moved-from vector is only promised to be valid, not empty, so the buffer is reset
            // explicitly.
            buffer_ = {};
            // Claimed under the lock, so two concurrent stores cannot both start a pump. The later
            // one is already queued and the running pump reaches it.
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

    // Drops bytes not yet stored and fails the queued stores, including one already partly
    // written. A second call does nothing.
    void close() {
        std::deque<pending_store> ended;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            buffer_.clear();
            ended.swap(stores_);
        }
        // Done without the lock, since a completion handler that called back into the writer would
        // deadlock on it.
        for (auto& s : ended) {
            s.operation.fail(closed_error());
        }
    }

    void port_closed() override {
        std::deque<pending_store> ended;
        {
            std::lock_guard lock(mutex_);
            // An earlier write error is kept as the answer for later stores.
            if (!failure_) {
                failure_ = port_->closed_error();
            }
            ended.swap(stores_);
        }
        for (auto& s : ended) {
            s.operation.fail(port_->closed_error());
        }
    }

  private:
    struct pending_store {
        std::vector<std::uint8_t> bytes;
        std::size_t written = 0;
        async_operation<std::uint32_t> operation;
    };

    static hresult_error closed_error() {
        return hresult_error(errc::closed, u"The writer was closed");
    }

    // Writes the queued stores in order until the device would block, then waits for
    // writability. Runs on the caller of store() or on a pool thread, never on two threads at
    // once (`active_`). Completes finished stores after releasing the lock.
    void pump() {
        std::vector<std::pair<async_operation<std::uint32_t>, std::uint32_t>> done;
        std::deque<pending_store> failed;
        std::optional<hresult_error> failure;
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            while (!stores_.empty() && !closed_ && !failure_) {
                pending_store& head = stores_.front();
                // Tested before writing, so an empty store completes with 0 and write_some is
                // never asked for zero bytes, whose result of 0 would count as a failure below.
                if (head.written == head.bytes.size()) {
                    done.emplace_back(head.operation,
                                      static_cast<std::uint32_t>(head.bytes.size()));
                    stores_.pop_front();
                    continue;
                }
                int error = 0;
                const ssize_t n = port_->write_some(head.bytes.data() + head.written,
                                                    head.bytes.size() - head.written, error);
                if (n > 0) {
                    // The device may take only part: if 60 of 100 bytes go, the next turn offers
                    // 40 from offset 60.
                    head.written += static_cast<std::size_t>(n);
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
                    // A write that takes nothing brings no error of its own, so EIO stands for it.
                    // Setting failure_ also ends the loop.
                    failure_ = port_->failure(n == 0 ? EIO : error, "write to");
                }
            }
            if (failure_ || closed_) {
                failure = failure_ ? *failure_ : closed_error();
                failed.swap(stores_);
            }
            // Waiting counts as active: a store arriving meanwhile only queues, because the
            // callback resumes the pump. Without a wait the queue is empty by now, so the next
            // store must start its own.
            active_ = wait;
        }
        for (auto& [operation, count] : done) {
            operation.complete(count);
        }
        for (auto& s : failed) {
            s.operation.fail(*failure);
        }
        if (wait) {
            // The callback's shared pointer keeps this object alive until the wait ends, even if
            // the DataWriter is gone. If the wait is refused, the queue is failed here instead.
            auto self = shared_from_this();
            if (!port_->wait(true, [self](const std::error_code& ec) { self->writable(ec); })) {
                port_closed();
                std::lock_guard lock(mutex_);
                active_ = false;
            }
        }
    }

    // Errors other than an aborted wait also go to pump(), where the next write shows what is
    // wrong.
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
    std::vector<std::uint8_t> buffer_;
    std::deque<pending_store> stores_;
    bool active_ = false;
    bool closed_ = false;
    // Once set it is never cleared, and store() answers with it until the writer is closed.
    std::optional<hresult_error> failure_;
};

DataWriter::DataWriter(std::shared_ptr<Platform::OutputStream> stream) {
    if (!stream || !stream->state()) {
        throw hresult_error(errc::invalid_argument, u"A writer needs an output stream");
    }
    impl_ = std::make_shared<impl>(stream->state()->port());
    impl_->start();
}

// A pending wait can keep the impl alive after this, so the queued stores are failed here rather
// than left to its destruction.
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
