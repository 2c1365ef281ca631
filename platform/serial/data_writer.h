#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"
#include "platform/serial/streams.h"

namespace Corvane::Platform {

/// Text encodings of a writer, with the values hosts know.
enum class UnicodeEncoding : std::int32_t { Utf8 = 0, Utf16LE = 1, Utf16BE = 2 };

/// Buffers text and bytes and stores them to an output stream. Safe to use from several threads:
/// each WriteString is appended whole, and each StoreAsync takes what is buffered at its call and
/// writes it after the bytes of earlier stores, so lines of different callers never interleave.
class CORVANE_PLATFORM_API DataWriter {
  public:
    /// The most bytes of earlier stores that may wait for the device when a store is made: 16 MiB,
    /// about 24 minutes of output at 115200 bits per second and many seconds at the speed of a
    /// USB device, so only a device that has stopped taking data reaches it, while the memory it
    /// may hold stays small beside what a host has.
    static constexpr std::size_t max_waiting_bytes = std::size_t{16} * 1024 * 1024;

    explicit DataWriter(std::shared_ptr<Platform::OutputStream> stream);
    /// Closes the writer.
    ~DataWriter();
    DataWriter(const DataWriter&) = delete;
    DataWriter& operator=(const DataWriter&) = delete;

    Platform::UnicodeEncoding UnicodeEncoding() const;
    void UnicodeEncoding(Platform::UnicodeEncoding value);

    /// Encodes the text and appends it to the buffer; answers the number of bytes added. An
    /// unpaired surrogate becomes U+FFFD. Throws errc::closed once the writer is closed.
    std::uint32_t WriteString(std::u16string_view text);

    /// Writes what is buffered; completes with the count once every byte reached the device,
    /// waiting for writability without blocking a thread. Ends in error when the device is gone
    /// or the writer is closed first. Fails at once, dropping what was buffered, when bytes of
    /// earlier stores are still waiting and the two together pass max_waiting_bytes ("The
    /// device is not taking data: ..."); a store that finds nothing waiting is always taken.
    async_operation<std::uint32_t> StoreAsync();

    /// Ends pending stores and stops writing. Idempotent; does not close the device.
    void Close();

    class CORVANE_PLATFORM_HIDDEN impl;

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace Corvane::Platform
