#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"
#include "platform/serial/streams.h"

namespace Corvane::Platform {

class CoreDispatcher;

/// Reads bytes from an input stream. The reader drains the device into its own buffer whenever
/// it is readable, whether or not a load is pending, up to a bound of a few MiB.
class CORVANE_PLATFORM_API DataReader {
  public:
    explicit DataReader(std::shared_ptr<Platform::InputStream> stream);

    /// A reader whose device is read on the dispatcher's thread: the device's descriptor joins the
    /// dispatcher's wait set, and each of its rounds that finds the device readable reads one
    /// chunk (64 KiB at most) and completes a pending load there, so that a read loop that
    /// continues where its load completes runs on that thread with no hand-off. The device is
    /// read only while the thread pumps its dispatcher: a thread that stops leaves the rest in the
    /// kernel. A device without a descriptor of its own (a network port), a null dispatcher, and
    /// a dispatcher that is closed (then or later) are read on the pool's reactor as by the
    /// other constructor.
    DataReader(std::shared_ptr<Platform::InputStream> stream,
               std::shared_ptr<CoreDispatcher> dispatcher);
    /// Closes the reader.
    ~DataReader();
    DataReader(const DataReader&) = delete;
    DataReader& operator=(const DataReader&) = delete;

    /// Waits until at least `count` bytes are buffered (or what arrived, once at least one has)
    /// and answers how many of them are loaded, at most `count` (so LoadAsync(1) answers 0 or 1;
    /// UnconsumedBufferLength tells what else is buffered), without blocking a thread. Completes
    /// at once when bytes are buffered already. Ends in error when the device hangs up or fails;
    /// completes with 0 or ends in error, promptly, when the reader is closed while it waits. One
    /// load at a time.
    async_operation<std::uint32_t> LoadAsync(std::uint32_t count);

    /// The next buffered byte. Throws errc::illegal_state when none is buffered.
    std::uint8_t ReadByte();

    /// Fills `bytes` with the next buffered bytes, in one step. Throws errc::illegal_state, and
    /// takes nothing, when fewer than bytes.size() are buffered (UnconsumedBufferLength tells how
    /// many are).
    void ReadBytes(std::span<std::uint8_t> bytes);

    /// How many bytes are buffered and unread.
    std::uint32_t UnconsumedBufferLength() const;

    /// Ends a pending load and stops reading. Idempotent; does not close the device.
    void Close();

    /// Whether the device is read on the calling thread: the reader was given a dispatcher, the
    /// calling thread is its thread, and it is not closed.
    bool ReadsOnCallingThread() const;

    class CORVANE_PLATFORM_HIDDEN impl;

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace Corvane::Platform
