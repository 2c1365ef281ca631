#include "component/answers.h"
#include "component/usb.h"
#include "platform/serial/data_writer.h"

namespace Corvane {

using namespace Platform;

async_operation<Result> USB::Write(std::u16string_view data) {
    return write(data).completion();
}

// The text is used only before the first suspension (the worker starts at once and runs on the
// caller's thread up to the store's wait), so the caller's string is encoded in place and never
// copied: a write of many megabytes costs its encoded bytes in the writer and nothing more.
task<Result> USB::write(std::u16string_view data) {
    auto self = shared_from_this();
    if (!device.load()) {
        co_return Answers::not_connected();
    }
    // The writer is taken once: a disconnection that runs meanwhile closes it, and the store
    // then fails instead of touching a writer being torn down.
    auto writer = dataWriter.load();
    if (!writer) {
        throw hresult_error(errc::closed, Answers::writer_closed);
    }
    const Result written = Answers::bytes_written(data.size());
    async_operation<std::uint32_t> stored;
    {
        // The line and its line feed go into the writer's buffer together under the lock and
        // leave in one store, so they reach the device as one line; appending the line feed to
        // a copy of the text instead would cost the text's size twice more.
        std::lock_guard lock(writeLock);
        writer->WriteString(data);
        writer->WriteString(u"\n");
        stored = writer->StoreAsync();
    }
    co_await stored;
    co_return written;
}

}  // namespace Corvane
