#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"
#include "platform/serial/streams.h"

namespace Corvane::Platform {

/// An open serial device, held exclusively by this object until it is closed.
class CORVANE_PLATFORM_API SerialDevice {
  public:
    class CORVANE_PLATFORM_HIDDEN impl;
    explicit SerialDevice(std::shared_ptr<impl> state);
    /// Closes the device if it is still open.
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    /// The selector of every serial device: the system's serial ports, the virtual ports and the
    /// network ports.
    static std::u16string GetDeviceSelector();

    /// Opens the device of an identifier, raw 8N1 at 9600 baud with no flow control, and takes
    /// it exclusively. A network port's identifier (rfc2217://HOST:PORT) is connected over TCP
    /// and negotiated on the pool's reactor, its line set through the server; a malformed one
    /// answers null without a connection attempt, an unreachable one null within about a second.
    /// Completes with null when the identifier names no serial device, or the device cannot be
    /// opened now (held by another opener, access refused, gone); ends in error only for failures
    /// of the platform itself (the process out of descriptors or memory: "Too many open files" and
    /// the like). Completes on a worker: called on one, before it returns.
    ///
    /// A local device that another process has open is not opened either, whether or not it took
    /// a lock (its descriptors are looked for in /proc); this process's own descriptors do not
    /// count, nor, for a pseudo-terminal, a process that holds its master too (a virtual board).
    static async_operation<std::shared_ptr<SerialDevice>> FromIdAsync(std::u16string_view deviceId);

    /// What an open is for.
    enum class OpenPurpose {
        /// To keep the device: FromIdAsync(deviceId).
        Connection,
        /// To name the device and close it again at once, as a listing does: only the locks keep
        /// out a device that another process has open, without a look through every process's
        /// descriptors, so that a listing of many ports stays quick.
        Naming,
    };
    static async_operation<std::shared_ptr<SerialDevice>> FromIdAsync(std::u16string_view deviceId,
                                                                      OpenPurpose purpose);

    /// The device node, for example /dev/ttyUSB0; for a network port its URL.
    std::u16string PortName() const;

    /// Whether the device that was opened is still there under the identifier it was opened by:
    /// it has not hung up, and the identifier still leads to it, not to nothing or to another
    /// device plugged in under the same name since. False once closed.
    bool IsStillPresent() const;

    /// The line speed. Setting applies it and reads it back; throws for a rate the device
    /// refuses, or once the device is closed.
    std::uint32_t BaudRate() const;
    void BaudRate(std::uint32_t value);

    /// The data-terminal-ready line. A device without modem lines accepts and remembers the
    /// setting. Throws once the device is closed.
    bool IsDataTerminalReadyEnabled() const;
    void IsDataTerminalReadyEnabled(bool value);

    /// The device's byte streams.
    std::shared_ptr<Platform::InputStream> InputStream() const;
    std::shared_ptr<Platform::OutputStream> OutputStream() const;

    /// Ends pending operations, restores the terminal settings the device had before it was
    /// opened and releases it. Never blocks for longer than about a second. Idempotent.
    void Close();

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace Corvane::Platform
