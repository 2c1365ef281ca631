/*
 * Keeps one process-wide hook for steps and one for values, and runs them on the thread that
 * reaches the point. A setter publishes a flag and then the hook; step() and value() test the
 * flag, load the hook and call it. The two pairs are independent, so setting one hook leaves the
 * other as it was.
 */
#include "component/fault_injection.h"

#include <atomic>
#include <memory>

namespace Corvane {

namespace {

// The flags keep the hooks off the hot path: the read loop passes a step for every line, and
// loading an atomic shared_ptr takes a lock.
std::atomic<bool> step_set{false};
std::atomic<std::shared_ptr<const Testing::StepHook>> step_hook;
std::atomic<bool> value_set{false};
std::atomic<std::shared_ptr<const Testing::ValueHook>> value_hook;

}  // namespace

void Testing::SetStepHook(StepHook next) {
    // The flag must be computed before the next line moves from `next`, which leaves it
    // unspecified.
    step_set.store(static_cast<bool>(next));
    step_hook.store(next ? std::make_shared<const StepHook>(std::move(next)) : nullptr);
}

void Testing::SetValueHook(ValueHook next) {
    value_set.store(static_cast<bool>(next));
    value_hook.store(next ? std::make_shared<const ValueHook>(std::move(next)) : nullptr);
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view Faults::name_of(Step step) {
    switch (step) {
        case Step::BaudRate:
            return "BaudRate";
        case Step::IsDataTerminalReadyEnabled:
            return "IsDataTerminalReadyEnabled";
        case Step::CreateWatcher:
            return "CreateWatcher";
        case Step::StartWatcher:
            return "StartWatcher";
        case Step::DataWriter:
            return "DataWriter";
        case Step::DataReader:
            return "DataReader";
        case Step::BackgroundRead:
            return "BackgroundRead";
        case Step::DeviceAccessInformation:
            return "DeviceAccessInformation";
        case Step::StopReading:
            return "StopReading";
        case Step::RemoveReadCallback:
            return "RemoveReadCallback";
        case Step::CloseReader:
            return "CloseReader";
        case Step::StopWatcher:
            return "StopWatcher";
        case Step::CloseWriter:
            return "CloseWriter";
        case Step::CloseDevice:
            return "CloseDevice";
        case Step::HandOverLines:
            return "HandOverLines";
        case Step::RemovalDisconnect:
            return "RemovalDisconnect";
        case Step::DropLine:
            return "DropLine";
        case Step::DeliverLine:
            return "DeliverLine";
        case Step::EndReadLoop:
            return "EndReadLoop";
    }
    // Reached only by a value outside the enumerators, such as static_cast<Step>(99).
    return "unknown step";
}

void Faults::step(Step step) {
    if (!step_set.load(std::memory_order_relaxed)) {
        return;
    }
    // The flag can be seen true while the pointer is still null, since the setter stores it first.
    // The local reference keeps a hook alive through its call even if another thread replaces it.
    if (auto current = step_hook.load()) {
        (*current)(step);
    }
}

void Faults::value(Value what, std::u16string& value) {
    if (!value_set.load(std::memory_order_relaxed)) {
        return;
    }
    // The hook edits the caller's string in place; with none loaded, it stays unchanged.
    if (auto current = value_hook.load()) {
        (*current)(what, value);
    }
}

}  // namespace Corvane
