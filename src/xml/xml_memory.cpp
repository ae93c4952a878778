#include "xml/xml_memory.h"

#include <atomic>
#include <cstdlib>

namespace xml_memory {
namespace {

// Remaining successful allocations before injected failures start; negative = never fail.
std::atomic<long> remaining_successes{-1};

bool injected_failure() noexcept {
    long remaining = remaining_successes.load(std::memory_order_relaxed);
    while (remaining >= 0) {
        if (remaining == 0) {
            return true;
        }
        if (remaining_successes.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) {
            return false;
        }
    }
    return false;
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
    if (injected_failure()) {
        return nullptr;
    }
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* reallocate(void* block, std::size_t bytes) noexcept {
    if (injected_failure()) {
        return nullptr;
    }
    return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void fail_allocations_after(long successes) noexcept {
    remaining_successes.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

}  // namespace xml_memory
