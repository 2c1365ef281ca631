#pragma once

#include <functional>
#include <string_view>

namespace Corvane::Testing {

/// A seam for tests: no real device makes the component's own setup and teardown steps fail
/// (setting a line, starting the watcher, closing the reader), so a test can name a step and
/// throw from the hook to see what the component does with the failure. Unset in normal use.
using StepHook = std::function<void(std::string_view step)>;
void SetStepHook(StepHook hook);

}  // namespace Corvane::Testing

namespace Corvane::Faults {

/// Calls the test hook, if one is set, for the named step.
void step(std::string_view name);

}  // namespace Corvane::Faults
