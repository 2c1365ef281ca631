#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Corvane::Testing {

/// A seam for tests: no real device makes the component's own setup and teardown steps fail
/// (setting a line, starting the watcher, closing the reader), so a test can name a step and
/// throw from the hook to see what the component does with the failure; it also marks moments
/// of the read loop that nothing outside can observe. Unset in normal use.
using StepHook = std::function<void(std::string_view step)>;
void SetStepHook(StepHook hook);

/// A seam for tests: lets a test replace a value the platform reported, where no real device can
/// report it (two distinct devices with one port name).
using ValueHook = std::function<void(std::string_view what, std::u16string& value)>;
void SetValueHook(ValueHook hook);

}  // namespace Corvane::Testing

namespace Corvane::Faults {

/// Calls the test hook, if one is set, for the named step.
void step(std::string_view name);

/// Lets the test hook, if one is set, replace the value.
void value(std::string_view what, std::u16string& value);

}  // namespace Corvane::Faults
