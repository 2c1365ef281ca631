/*
 * Counts completed initialisations in one atomic, which needs only relaxed ordering because no
 * other data is published through it.
 */
#include <atomic>

#include "boundary/activation.h"

namespace Corvane::Boundary {

namespace {

std::atomic<int> initialisations{0};

}  // namespace

void note_initialisation() noexcept {
    initialisations.fetch_add(1, std::memory_order_relaxed);
}

int Testing::initialisation_runs() noexcept {
    return initialisations.load(std::memory_order_relaxed);
}

}  // namespace Corvane::Boundary
