#include "component/fault_injection.h"

#include <atomic>
#include <memory>

namespace Corvane {

namespace {
std::atomic<std::shared_ptr<const Testing::StepHook>> hook;
}

void Testing::SetStepHook(StepHook next) {
    hook.store(next ? std::make_shared<const StepHook>(std::move(next)) : nullptr);
}

void Faults::step(std::string_view name) {
    if (auto current = hook.load()) {
        (*current)(name);
    }
}

}  // namespace Corvane
