// Primitives that rewrite host code in memory: read where a branch leads, write a 5-byte
// CALL/JMP rel32, write a 32-bit data word. Every access to a site's bytes happens under a
// temporary PAGE_EXECUTE_READWRITE of exactly those bytes, restored right after.
#pragma once

#include <cstdint>

#include "core/memory_access.h"

// Guards one access: unprotects in the constructor, restores in the destructor when the change
// worked. An access whose guard failed is not made.
class ScopedUnprotect {
public:
    ScopedUnprotect(MemoryAccess& memory, std::uint32_t address, std::uint32_t size);
    ~ScopedUnprotect();
    ScopedUnprotect(const ScopedUnprotect&) = delete;
    ScopedUnprotect& operator=(const ScopedUnprotect&) = delete;

    bool unprotected() const { return unprotected_; }

private:
    MemoryAccess& memory_;
    std::uint32_t address_;
    std::uint32_t size_;
    std::uint32_t previous_ = 0;
    bool unprotected_ = false;
};

// A recognised branch at a site: E8/E9 rel32 (5 bytes) or FF 15/FF 25 through a pointer (6).
struct BranchAtSite {
    std::uint32_t destination = 0;  // 0 when no branch was recognised (or could not be read)
    std::uint32_t length = 0;       // 5, 6, or 0 when none
    std::uint32_t pointer_slot = 0; // the abs32 of an indirect branch, else 0
    bool is_call = false;           // E8 or FF 15; false for a jump or no branch
};

// Decodes the branch at `site`. For FF 15/FF 25 the pointer slot is read plainly (no guard),
// and only when it lies inside the host image: a wild abs32 is not followed, the destination
// then stays 0.
BranchAtSite decode_branch(MemoryAccess& memory, std::uint32_t site);

// The destination the branch at `site` leads to, or 0.
std::uint32_t read_branch_target(MemoryAccess& memory, std::uint32_t site);

// Write a JMP / CALL rel32 at `site` leading to `destination`; return the previous destination
// (read_branch_target just before the write). Over a 6-byte indirect branch the sixth byte
// becomes a NOP so no stray byte is left to execute.
std::uint32_t write_jump(MemoryAccess& memory, std::uint32_t site, std::uint32_t destination);
std::uint32_t write_call(MemoryAccess& memory, std::uint32_t site, std::uint32_t destination);

void write_word(MemoryAccess& memory, std::uint32_t address, std::uint32_t value);
