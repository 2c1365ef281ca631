#include "component/fault_injection.h"
#include "component/usb.h"
#include "platform/core_dispatcher.h"
#include "platform/data_reader.h"
#include "platform/thread_pool.h"

namespace Corvane {

using namespace Platform;

void USB::backgroundRead(std::shared_ptr<DataReader> reader) {
    backgroundReadStarted.store(true);
    auto running = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard lock(readLoopLock);
        if (readLoopRunning) {
            readLoopRunning->store(false);
        }
        readLoopRunning = running;
    }
    post_to_pool([instance = weak_from_this(), reader = std::move(reader), running] {
        readLoop(instance, reader, running).detach();
    });
}

void USB::stopReadLoop() {
    backgroundReadStarted.store(false);
    std::lock_guard lock(readLoopLock);
    if (readLoopRunning) {
        readLoopRunning->store(false);
    }
}

void USB::endReadLoop(const std::shared_ptr<std::atomic<bool>>& running) {
    running->store(false);
    std::lock_guard lock(readLoopLock);
    // Only the newest loop speaks for backgroundReadStarted: an older loop that ends late must
    // not report a newer connection's reading as stopped.
    if (readLoopRunning == running) {
        backgroundReadStarted.store(false);
    }
}

task<void> USB::readLoop(std::weak_ptr<USB> instance, std::shared_ptr<DataReader> reader,
                         std::shared_ptr<std::atomic<bool>> running) {
    try {
        while (running->load()) {
            std::u16string line;
            while (running->load()) {
                const auto loaded = co_await reader->LoadAsync(1);
                if (loaded == 0) {
                    continue;
                }
                const auto byte = reader->ReadByte();
                if (byte == 0x0A) {
                    break;
                }
                if (byte == 0x0D) {
                    continue;
                }
                // Each byte is one character of the same value: the line is not decoded.
                line.push_back(static_cast<char16_t>(byte));
            }
            if (line.empty()) {
                continue;
            }
            auto self = instance.lock();
            if (!self) {
                break;
            }
            if (!self->readCallback.load()) {
                Faults::step("DropLine");
                continue;
            }
            Faults::step("DeliverLine");
            auto dispatcher = CoreApplication::MainView()->CoreWindow()->Dispatcher();
            co_await dispatcher->RunAsync(CoreDispatcherPriority::High, [&self, &line] {
                // The callback is read under its lock but called after it is released: a callback
                // that disconnects would otherwise take deviceLock after readCallbackLock and
                // deadlock with a removal on another thread, which takes them the other way.
                ReadCallbackRef callback;
                {
                    std::lock_guard lock(self->readCallbackLock);
                    callback = self->readCallback.load();
                }
                if (callback) {
                    (*callback)(line);
                }
            });
        }
    } catch (...) {
        // Any failure ends reading; nothing is reported to the host.
    }
    try {
        Faults::step("EndReadLoop");
    } catch (...) {
    }
    if (auto self = instance.lock()) {
        self->endReadLoop(running);
    } else {
        running->store(false);
    }
}

}  // namespace Corvane
