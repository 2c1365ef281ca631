#pragma once

// The library's entry point, DllGetActivationFactory (declared in include/corvane/usb.h), and
// what its one-time initialisation builds.

namespace Corvane::Boundary {

/// A test seam, called once the one-time initialisation has built the factories. The shipped
/// library's does nothing (no_initialisation_count.cpp); the tests' build of the boundary counts
/// the runs (initialisation_count.cpp).
void note_initialisation() noexcept;

}  // namespace Corvane::Boundary

namespace Corvane::Boundary::Testing {

/// How many times the one-time initialisation has run in this process. Only the tests' build of
/// the boundary defines it (initialisation_count.cpp).
int initialisation_runs() noexcept;

}  // namespace Corvane::Boundary::Testing
