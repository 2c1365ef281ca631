#include "component/answers.h"
#include "component/usb.h"
#include "platform/runtime/resume.h"
#include "platform/serial/data_writer.h"

namespace Corvane {

using namespace Platform;

namespace {

// A held batch leaves at the latest when it has this many lines, or this much text (UTF-16
// units): a host that writes on and on without going back to its loop holds little memory and
// waits for no line long, and a long line is never held at all.
constexpr std::size_t max_held_lines = 64;
constexpr std::size_t max_held_text = 64 * 1024;

}  // namespace

// Most writes find the device taking data: the line goes out inside this call and the answer is
// made here, with no coroutine and no continuation. Only a store that has to wait for the device
// is awaited by a coroutine, which answers in the sync context of the calling thread, as every
// awaited step of the component does.
//
// A host that sends many lines from the main view's thread without waiting for their answers
// would pay one system call a line: there, a line written while the answer of the line before
// is still unread (the host has not asked for its status or results, nor let it go) is held in
// the writer's buffer, and the lines held meanwhile leave together when the main view runs its
// next round, which it does as soon as the host's loop comes back to it. A host that waits for
// each answer sees no difference.
//
// The text is used only inside this call, so the caller's string is encoded in place and never
// copied: a write of many megabytes costs its encoded bytes in the writer and nothing more.
async_operation<Result> USB::Write(std::u16string_view data) {
    if (!device.load()) {
        return async_operation<Result>::completed(Answers::not_connected());
    }
    try {
        // The writer is taken once: a disconnection that runs meanwhile closes it, and the store
        // then fails instead of touching a writer being torn down.
        auto writer = dataWriter.load();
        if (!writer) {
            throw hresult_error(errc::closed, Answers::writer_closed);
        }
        auto context = sync_context::current();
        std::shared_ptr<HeldBatch> newBatch;
        {
            // The line and its line feed go into the writer's buffer together under the lock and
            // leave in one store, so they reach the device as one line; appending the line feed
            // to a copy of the text instead would cost the text's size twice more.
            std::lock_guard lock(writeLock);
            writer->WriteString(data);
            writer->WriteString(u"\n");
            const auto before = lastWriteAnswer.lock();
            const bool sameBatch = heldBatch && heldBatch->writer == writer;
            const std::size_t heldText = sameBatch ? heldBatch->text : 0;
            if (!context.is_ui() || !before || before->observed() ||
                (sameBatch && heldBatch->answers.size() == max_held_lines) ||
                data.size() > max_held_text - heldText) {
                // A store takes the lines held before it along, in order; their answers still
                // come from their own batch's store, which follows this one.
                auto stored = writer->StoreAsync();
                switch (stored.status()) {
                    case AsyncStatus::Completed: {
                        auto answer =
                            async_operation<Result>::completed(Answers::bytes_written(data.size()));
                        if (context.is_ui()) {
                            lastWriteAnswer = answer.state();
                        }
                        return answer;
                    }
                    case AsyncStatus::Started:
                        return finishWrite(std::move(stored), data.size()).completion();
                    default:
                        return async_operation<Result>::failed(*stored.error());
                }
            }
            if (!sameBatch) {
                // Room for the whole batch now: adding a line later allocates nothing, so a line
                // is never held by a batch that failed to take it.
                newBatch = std::make_shared<HeldBatch>();
                newBatch->writer = writer;
                newBatch->answers.reserve(max_held_lines);
                heldBatch = newBatch;
            }
            async_operation<Result> answer;
            heldBatch->answers.emplace_back(answer, data.size());
            heldBatch->text += data.size();
            if (!newBatch) {
                return answer;
            }
        }
        try {
            sendHeld(weak_from_this(), newBatch, std::move(context)).detach();
        } catch (...) {
            // Without memory for its task the batch is given up before another line joins it:
            // this line fails, and its bytes leave with the next store.
            std::lock_guard lock(writeLock);
            if (heldBatch == newBatch) {
                heldBatch = nullptr;
            }
            throw;
        }
        return newBatch->answers.front().first;
    } catch (...) {
        return async_operation<Result>::failed(to_hresult_error(std::current_exception()));
    }
}

task<Result> USB::finishWrite(async_operation<std::uint32_t> stored, std::size_t length) {
    // The instance stays alive until the device has taken the line.
    auto self = shared_from_this();
    co_await stored;
    co_return Answers::bytes_written(length);
}

task<void> USB::sendHeld(std::weak_ptr<USB> instance, std::shared_ptr<HeldBatch> batch,
                         sync_context view) {
    // The batch leaves in the main view's next round; from a worker when the view closes first,
    // or when no round could be asked for (no memory for it), rather than never.
    bool queued = true;
    try {
        co_await resume_in(std::move(view));
    } catch (...) {
        queued = false;
    }
    if (!queued) {
        co_await resume_in(sync_context());
    }
    std::optional<async_operation<std::uint32_t>> stored;
    {
        auto self = instance.lock();
        std::unique_lock<std::mutex> lock;
        if (self) {
            lock = std::unique_lock(self->writeLock);
            if (self->heldBatch == batch) {
                self->heldBatch = nullptr;
            }
        }
        // The batch's bytes are in the buffer, or left already with a store made after them;
        // this store ends after theirs either way. A closed writer fails it, and the batch.
        try {
            stored = batch->stored ? *batch->stored : batch->writer->StoreAsync();
        } catch (...) {
            stored =
                async_operation<std::uint32_t>::failed(to_hresult_error(std::current_exception()));
        }
    }
    // Answered outside every lock: a host's completion handler may write again.
    std::optional<hresult_error> failure;
    try {
        co_await *stored;
    } catch (...) {
        failure = to_hresult_error(std::current_exception());
    }
    for (auto& [answer, length] : batch->answers) {
        if (failure) {
            answer.fail(*failure);
        } else {
            answer.complete(Answers::bytes_written(length));
        }
    }
}

void USB::storeHeldBeforeClose(const std::shared_ptr<DataWriter>& writer) {
    std::lock_guard lock(writeLock);
    if (heldBatch && heldBatch->writer == writer) {
        // Its task still answers it, later and outside the disconnection's locks.
        heldBatch->stored = writer->StoreAsync();
        heldBatch = nullptr;
    }
}

}  // namespace Corvane
