// Allocation for the XML tree. Everything the tree owns comes from malloc/realloc so that a
// failed allocation shows up as a null pointer the parser can turn into a failed parse,
// instead of an exception or a crash inside the game.
#pragma once

#include <cstddef>

namespace xml_memory {

void* allocate(std::size_t bytes) noexcept;
void* reallocate(void* block, std::size_t bytes) noexcept;  // block is left intact on failure

// Test hook: the next `successes` allocations succeed and every later one fails, until
// called again; a negative value turns failure injection off (the default).
void fail_allocations_after(long successes) noexcept;

}  // namespace xml_memory
