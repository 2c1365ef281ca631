#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/async_operation.h"
#include "platform/export.h"
#include "platform/streams.h"

namespace Corvane::Platform {

/// Text encodings of a writer, with the values hosts know.
enum class UnicodeEncoding : std::int32_t { Utf8 = 0, Utf16LE = 1, Utf16BE = 2 };

/// Buffers text and bytes and stores them to an output stream. Safe to use from several threads:
/// each WriteString is appended whole, and each StoreAsync takes what is buffered at its call and
/// writes it after the bytes of earlier stores, so lines of different callers never interleave.
class CORVANE_PLATFORM_API DataWriter {
  public:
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
    /// or the writer is closed first.
    async_operation<std::uint32_t> StoreAsync();

    /// Ends pending stores and stops writing. Idempotent; does not close the device.
    void Close();

    class impl;

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace Corvane::Platform
