#include "xml/xml_memory.h"

#include <atomic>
#include <cstdlib>
#include <type_traits>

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

// A few shelves of equally sized blocks per thread. Four shelves cover the four first-block
// sizes of the element lists; eight blocks per shelf cover the lists open at once while
// a typically nested document is read. The shelves are plain data (trivially destructible),
// so they stay usable until the thread's storage goes; a separate guard frees the kept
// blocks at thread exit and closes the shelves, after which blocks go straight back to free.
class ListBlockCache {
public:
    void* take(std::size_t bytes) noexcept {
        for (Shelf& shelf : shelves_) {
            if (shelf.bytes == bytes && shelf.count > 0) {
                return shelf.blocks[--shelf.count];
            }
        }
        return nullptr;
    }

    bool keep(void* block, std::size_t bytes) noexcept {
        if (closed_) {
            return false;
        }
        Shelf* unused = nullptr;
        for (Shelf& shelf : shelves_) {
            if (shelf.bytes == bytes) {
                if (shelf.count == blocks_per_shelf) {
                    return false;
                }
                shelf.blocks[shelf.count++] = block;
                return true;
            }
            if (shelf.bytes == 0 && unused == nullptr) {
                unused = &shelf;
            }
        }
        if (unused == nullptr) {
            return false;
        }
        unused->bytes = bytes;
        unused->blocks[unused->count++] = block;
        return true;
    }

    void close() noexcept {
        for (Shelf& shelf : shelves_) {
            for (int i = 0; i < shelf.count; ++i) {
                std::free(shelf.blocks[i]);
            }
            shelf.count = 0;
        }
        closed_ = true;
    }

private:
    static constexpr int blocks_per_shelf = 8;
    struct Shelf {
        std::size_t bytes;  // 0: not yet assigned to a size
        int count;
        void* blocks[blocks_per_shelf];
    };
    Shelf shelves_[4];
    bool closed_;
};

// Zero-initialised thread storage: no constructor or destructor runs for it.
static_assert(std::is_trivially_destructible<ListBlockCache>::value, "the shelves must outlive the guard");
thread_local ListBlockCache list_block_cache;

struct ListBlockCacheGuard {
    ~ListBlockCacheGuard() { list_block_cache.close(); }
};
thread_local ListBlockCacheGuard list_block_cache_guard;

// The cache of this thread; keeping a block first makes sure the guard will free it.
ListBlockCache& cache_for_keeping() noexcept {
    static_cast<void>(&list_block_cache_guard);
    return list_block_cache;
}

}  // namespace

void* allocate_list_block(std::size_t bytes) noexcept {
    if (injected_failure()) {
        return nullptr;
    }
    if (void* kept = list_block_cache.take(bytes)) {
        return kept;
    }
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void release_list_block(void* block, std::size_t bytes) noexcept {
    if (block != nullptr && !cache_for_keeping().keep(block, bytes)) {
        std::free(block);
    }
}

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
