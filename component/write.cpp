#include <string>

#include "component/usb.h"
#include "platform/data_writer.h"
#include "platform/text.h"

namespace Corvane {

using namespace Platform;

async_operation<Result> USB::Write(std::u16string data) {
    return write(std::move(data)).completion();
}

task<Result> USB::write(std::u16string data) {
    auto self = shared_from_this();
    if (!device.load()) {
        co_return Result{Status::Error, u"Device is not connected"};
    }
    // The writer is taken once: a disconnection that runs meanwhile closes it, and the store
    // then fails instead of touching a writer being torn down.
    auto writer = dataWriter.load();
    if (!writer) {
        throw hresult_error(errc::closed, u"The device's writer is closed");
    }
    async_operation<std::uint32_t> stored;
    {
        std::lock_guard lock(writeLock);
        writer->WriteString(data + u"\n");
        stored = writer->StoreAsync();
    }
    co_await stored;
    co_return Result{Status::Success, to_utf16(std::to_string(data.size())) + u" bytes written"};
}

}  // namespace Corvane
