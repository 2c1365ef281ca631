#include "boundary/activation.h"

namespace Corvane::Boundary {

// The shipped library does not count its initialisations. The tests link initialisation_count.cpp
// in this file's place.
void note_initialisation() noexcept {}

}  // namespace Corvane::Boundary
