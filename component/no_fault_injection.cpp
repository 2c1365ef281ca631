#include "component/fault_injection.h"

namespace Corvane {

// The shipped component has no test hooks: every step goes on and every value stays as the
// platform reported it. The tests link fault_injection.cpp in this file's place.
void Faults::step(Step) {}

void Faults::value(Value, std::u16string&) {}

}  // namespace Corvane
