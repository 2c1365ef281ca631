#include "platform/abi/abi_async_operation.h"

#include <atomic>

namespace Corvane::Abi {

std::uint32_t next_async_operation_id() noexcept {
    // Identifiers start at 1 and are never 0; after four billion operations they wrap around.
    static std::atomic<std::uint32_t> last{0};
    std::uint32_t id = last.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) {
        id = last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return id;
}

unsigned& inline_handler_depth() noexcept {
    thread_local unsigned depth = 0;
    return depth;
}

}  // namespace Corvane::Abi
