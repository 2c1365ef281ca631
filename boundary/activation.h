#pragma once

// The library's entry point, DllGetActivationFactory (declared in include/corvane/usb.h), and
// what its one-time initialisation builds.

namespace Corvane::Boundary::Testing {

/// How many times the one-time initialisation has run in this process.
int initialisation_runs() noexcept;

}  // namespace Corvane::Boundary::Testing
