#pragma once

// The open device behind SerialDevice, InputStream and OutputStream: the descriptor, its
// registration with the pool's reactor, the saved terminal settings and the bounded close. Only
// the platform's serial sources include this header.

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/runtime/error.h"
#include "platform/runtime/sys.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/streams.h"
#include "platform/serial/termios_line.h"

namespace Corvane::Platform {

/// Something that uses an open device and must hear when the device is closed: a DataReader or
/// a DataWriter.
class port_observer {
  public:
    virtual ~port_observer() = default;
    /// The device was closed: end pending operations. Called without the device's lock held.
    virtual void port_closed() = 0;
};

/// An open device, as SerialDevice, its streams, readers, writers and watchers use it: a serial
/// tty (tty_port) or a network port (network_port). Every member may be called from any thread.
class SerialDevice::impl : public std::enable_shared_from_this<SerialDevice::impl> {
  public:
    virtual ~impl() = default;

    /// The port's name: the device node (/dev/pts/3), or the URL of a network port.
    virtual const std::string& node() const noexcept = 0;
    std::u16string node16() const;

    virtual std::uint32_t baud() const = 0;
    virtual void set_baud(std::uint32_t rate) = 0;
    virtual bool dtr() const = 0;
    virtual void set_dtr(bool on) = 0;

    /// Ends the users' pending operations, lets queued output drain for a bounded time, discards
    /// the rest and releases the device. Idempotent.
    virtual void close() = 0;
    virtual bool is_closed() const = 0;

    /// A non-blocking read or write. Answers the byte count, or -1 with `error` set (EBADF once
    /// the device is closed, EAGAIN when it would block); a read answers 0 once the device hung up.
    virtual ssize_t read_some(void* buffer, std::size_t size, int& error) = 0;
    virtual ssize_t write_some(const void* buffer, std::size_t size, int& error) = 0;
    /// A non-blocking gathering write, answered as write_some. A device that cannot gather (a
    /// network port, which escapes what it sends) writes the first buffer only.
    virtual ssize_t write_gathered(const iovec* buffers, int count, int& error) {
        static_cast<void>(count);
        return write_some(buffers[0].iov_base, buffers[0].iov_len, error);
    }

    /// Waits on the pool's reactor for readability (or writability); the handler runs on the
    /// reactor's thread, with asio::error::operation_aborted when the device is closed first.
    /// Answers false, without keeping the handler, when the device is closed already.
    virtual bool wait(bool for_writing, std::function<void(const std::error_code&)> handler) = 0;

    /// Registers a user to be told of close. Answers false when the device is closed already;
    /// throws when the device cannot be waited on.
    virtual bool attach(std::weak_ptr<port_observer> observer) = 0;

    /// Puts the descriptor into an epoll set for readability, level-triggered, with `token` as its
    /// data (`on`), or takes it out again; for a reader whose input is read on the thread that
    /// polls the set (a main view's). Answers false, changing nothing, when the device is closed
    /// or has no descriptor of its own to wait on: a network port reads through its session on the
    /// pool's reactor.
    virtual bool watch_readable(int wait_set, std::uint64_t token, bool on) {
        static_cast<void>(wait_set);
        static_cast<void>(token);
        static_cast<void>(on);
        return false;
    }
    /// Whether input (or a hang-up) is waiting to be read now, without reading it.
    virtual bool readable_now() const { return false; }

    /// Records that the device hung up, so that close() does not wait for output to drain.
    virtual void mark_gone() noexcept = 0;

    /// The identifier the device was opened by, and the number of the character device that was
    /// opened (0 for a network port).
    virtual const std::string& opened_path() const noexcept = 0;
    virtual dev_t device_number() const noexcept = 0;
    /// Whether the device hung up (the far end of a pty closed, an adapter was unplugged, the
    /// server closed the connection). False once closed.
    virtual bool hung_up() const = 0;
    /// Whether the device that was opened is still there: not hung up, and (for a local port)
    /// its path still leads to the device that was opened.
    virtual bool still_present() const = 0;
    using hang_up_handler = std::function<void(const std::error_code&)>;
    /// Waits for the device to hang up or fail, never for data: the handler runs once, on the
    /// reactor's thread, when the device has hung up, or with asio::error::operation_aborted when
    /// the device is closed first. Answers false, without keeping the handler, when the device is
    /// closed already or cannot be followed.
    virtual bool wait_hang_up(hang_up_handler handler) = 0;

    /// The failure of an operation on a closed device.
    virtual hresult_error closed_error() const = 0;
    /// The failure for an errno value of a device operation, naming the device: "Cannot <action>
    /// <port>: <reason>", or for a hang-up (EIO, ENXIO, ENODEV) "The device is not connected:
    /// <port> (<reason>)".
    virtual hresult_error failure(int error, std::string_view action) const = 0;
};

/// An open serial tty. Every use of the descriptor happens under one lock and after a check
/// that the device is still open, so that no read, write or ioctl can reach a descriptor number
/// that close() has released and the process has reused.
class tty_port final : public SerialDevice::impl {
  public:
    /// Opens a path as a serial device: only a terminal character device that the tty policy
    /// allows; exclusively; raw 8N1 at 9600 baud. Answers null for anything else (no such path,
    /// no terminal, refused by the policy or the system, held by another opener, gone); the
    /// caller asks DeviceAccessInformation why, as a host does. Throws when the process itself
    /// ran out of descriptors or memory. Never changes the settings of a device it does not keep
    /// open. With `refuse_held`, a device that another process has open is refused too, lock or
    /// no lock (tty_holders); without it only the locks keep a second opener out.
    static std::shared_ptr<SerialDevice::impl> open(const std::string& path, bool system_ports,
                                                    bool refuse_held);

    /// Takes over an opened, set-up descriptor and registers it with the pool's reactor. Throws
    /// when the reactor cannot take it; the descriptor is then closed as close() would.
    tty_port(sys::unique_fd fd, std::string node, termios_line::saved_settings saved,
             bool low_latency_set);
    ~tty_port() override;
    tty_port(const tty_port&) = delete;
    tty_port& operator=(const tty_port&) = delete;

    /// The device node, for example /dev/pts/3.
    const std::string& node() const noexcept override { return node_; }

    std::uint32_t baud() const override;
    void set_baud(std::uint32_t rate) override;
    bool dtr() const override;
    void set_dtr(bool on) override;

    /// Ends the users' pending operations, lets queued output drain for a bounded time, discards
    /// the rest, restores the saved settings, releases exclusivity and the lock, and closes.
    void close() override;
    bool is_closed() const override;

    /// A non-blocking read or write. Answers the byte count, or -1 with `error` set (EBADF once
    /// the device is closed, EAGAIN when it would block).
    ssize_t read_some(void* buffer, std::size_t size, int& error) override;
    ssize_t write_some(const void* buffer, std::size_t size, int& error) override;
    /// Writes the buffers in one system call (writev).
    ssize_t write_gathered(const iovec* buffers, int count, int& error) override;

    /// Waits on the pool's reactor for readability (or writability); the handler runs on the
    /// reactor's thread, with asio::error::operation_aborted when the device is closed first.
    /// Answers false, without keeping the handler, when the device is closed already.
    bool wait(bool for_writing, std::function<void(const std::error_code&)> handler) override;

    /// Registers a user to be told of close, and puts the device on the reactor for its waits.
    /// Answers false when the device is closed already; throws when the reactor refuses it.
    bool attach(std::weak_ptr<port_observer> observer) override;

    /// Puts the descriptor into (or takes it out of) an epoll set, under the device's lock, so
    /// that a closed device's descriptor number, which the process may reuse, is never added.
    bool watch_readable(int wait_set, std::uint64_t token, bool on) override;
    bool readable_now() const override;

    /// Records that the device hung up, so that close() does not wait for output to drain.
    void mark_gone() noexcept override { gone_.store(true); }

    /// The path the device was opened by (its Id), and the number of the device that was opened.
    const std::string& opened_path() const noexcept override { return opened_path_; }
    dev_t device_number() const noexcept override { return device_number_; }
    /// Whether the device hung up: the far end of a pty closed, or the driver hung the line up
    /// (an unplugged adapter). False once closed.
    bool hung_up() const override;
    /// Not hung up, and the path it was opened by still leads to the device that was opened.
    bool still_present() const override;
    /// Waits on the pool's reactor for the device to hang up or fail, never for data: the handler
    /// runs once, on the reactor's thread, when the device has hung up, or with
    /// asio::error::operation_aborted when the device is closed first. Answers false, without
    /// keeping the handler, when the device is closed already.
    bool wait_hang_up(hang_up_handler handler) override;

    /// The failure of an operation on a closed device.
    hresult_error closed_error() const override;
    /// The failure for an errno value of a device operation, naming the device: "Cannot <action>
    /// /dev/...: <reason>", or for a hang-up (EIO, ENXIO, ENODEV) "The device is not connected:
    /// /dev/... (<reason>)".
    hresult_error failure(int error, std::string_view action) const override;

  private:
    using wait_handler = std::function<void(const std::error_code&)>;

    void finish_close(int fd);
    void register_locked();
    bool try_register_locked() noexcept;
    void arm_locked();
    void watch_reported(const std::error_code& ec);

    mutable std::mutex mutex_;
    // The reactor waits on a small epoll set of the device's own (watch_), not on the device:
    // the set holds the device with the events that someone waits for, so that input read on
    // another thread (a main view's, through its own wait set) never wakes the reactor. A
    // hang-up or an error is reported whatever the events asked for.
    asio::posix::stream_descriptor descriptor_;
    int fd_ = -1;     // the device while open
    int watch_ = -1;  // its epoll set, owned by descriptor_ once registered
    bool registered_ = false;
    bool armed_ = false;  // a wait on watch_ is out on the reactor
    std::vector<wait_handler> read_waits_;
    std::vector<wait_handler> write_waits_;
    std::shared_ptr<const hang_up_handler> hang_up_;
    bool closed_ = false;
    std::atomic<bool> gone_{false};
    std::string node_;
    std::string opened_path_;
    dev_t device_number_ = 0;
    termios_line::saved_settings saved_;
    // Whether opening turned the driver's low-latency mode on, to be turned off again at close.
    bool low_latency_set_ = false;
    // DTR as last set, answered for a device without modem lines (a pseudo-terminal).
    bool remembered_dtr_ = false;
    std::vector<std::weak_ptr<port_observer>> observers_;
    // The epoll sets the descriptor is in (watch_readable): close() takes it out of each while it
    // still owns the number.
    std::vector<int> wait_sets_;
};

class InputStream::impl {
  public:
    explicit impl(std::shared_ptr<SerialDevice::impl> port) : port_(std::move(port)) {}
    const std::shared_ptr<SerialDevice::impl>& port() const noexcept { return port_; }

  private:
    std::shared_ptr<SerialDevice::impl> port_;
};

class OutputStream::impl {
  public:
    explicit impl(std::shared_ptr<SerialDevice::impl> port) : port_(std::move(port)) {}
    const std::shared_ptr<SerialDevice::impl>& port() const noexcept { return port_; }

  private:
    std::shared_ptr<SerialDevice::impl> port_;
};

}  // namespace Corvane::Platform
