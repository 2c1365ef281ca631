#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Corvane::Faults {

/// The points of the component's own work where a test hook runs.
enum class Step {
    // Connecting, in the order a first connection passes them.
    BaudRate,
    IsDataTerminalReadyEnabled,
    CreateWatcher,
    StartWatcher,
    DataWriter,
    DataReader,
    BackgroundRead,
    // Connecting, when the platform did not open the device.
    DeviceAccessInformation,
    // Disconnecting, in order.
    StopReading,
    RemoveReadCallback,
    CloseReader,
    StopWatcher,
    CloseWriter,
    CloseDevice,
    // The removal handler, after its test of the device: before it waits for the read loop to
    // hand over the lines received (HandOverLines), and then before it disconnects.
    HandOverLines,
    RemovalDisconnect,
    // The read loop: a line that ended with no callback registered, a batch about to be handed
    // to the user-interface thread, and the loop's end.
    DropLine,
    DeliverLine,
    EndReadLoop,
};

/// The values a test hook may replace.
enum class Value {
    // The port name of a device being listed.
    PortName,
};

/// The enumerator's name ("BaudRate"), for test names and messages. Only the tests' build of the
/// component defines it (fault_injection.cpp).
std::string_view name_of(Step step);

/// Calls the test hook, if one is set, for the step. The shipped component sets none: its
/// step() does nothing (no_fault_injection.cpp).
void step(Step step);

/// Lets the test hook, if one is set, replace the value. The shipped component's value() leaves
/// it as it is (no_fault_injection.cpp).
void value(Value what, std::u16string& value);

}  // namespace Corvane::Faults

namespace Corvane::Testing {

/// A seam for tests: no real device makes the component's own setup and teardown steps fail
/// (setting a line, starting the watcher, closing the reader), so a test can name a step and
/// throw from the hook to see what the component does with the failure; it also marks moments
/// of the read loop that nothing outside can observe. Only the tests' build of the component
/// defines the setters (fault_injection.cpp); the shipped one has no hooks.
using StepHook = std::function<void(Faults::Step step)>;
void SetStepHook(StepHook hook);

/// A seam for tests: lets a test replace a value the platform reported, where no real device can
/// report it (two distinct devices with one port name).
using ValueHook = std::function<void(Faults::Value what, std::u16string& value)>;
void SetValueHook(ValueHook hook);

}  // namespace Corvane::Testing
