#include "platform/runtime/sys.h"

namespace Corvane::Platform::sys {

// The shipped library has no injector: every device operation reaches the kernel. The tests link
// fault_injection.cpp in this file's place.
int injected_fault(op, int) noexcept {
    return 0;
}

}  // namespace Corvane::Platform::sys
