// Allocation for the XML tree. Everything the tree owns comes from malloc/realloc so that a
// failed allocation shows up as a null pointer the parser can turn into a failed parse,
// instead of an exception or a crash inside the game.
#pragma once

#include <cstddef>

namespace xml_memory {

void* allocate(std::size_t bytes) noexcept;
void* reallocate(void* block, std::size_t bytes) noexcept;  // block is left intact on failure

// The first blocks of the element lists all have a few fixed sizes and live only while an
// element is read (they are trimmed on close), so each thread keeps a handful of them for
// the next element instead of taking them from the allocator and giving them back every time.
// A block from here is an ordinary malloc block: it may be reallocated or freed directly.
void* allocate_list_block(std::size_t bytes) noexcept;
// Keeps the block for reuse when there is room for its size, frees it otherwise.
void release_list_block(void* block, std::size_t bytes) noexcept;

// Test hook: the next `successes` allocations succeed and every later one fails, until
// called again; a negative value turns failure injection off (the default).
void fail_allocations_after(long successes) noexcept;

}  // namespace xml_memory
