/*
 * Decodes call and jump instructions in 32-bit x86 code and overwrites them with five-byte
 * relative branches, working through the MemoryAccess passed in. Writes happen inside a
 * ScopedUnprotect, which lifts page protection for its scope and puts the old one back on exit.
 * Both branch writers share one path: decode the site, replace the opcode, then the displacement,
 * and return the destination decoded beforehand, so a caller can still reach the former target.
 */
#include "core/code_patch.h"

#include "core/host_addresses.h"

namespace {

constexpr std::uint8_t opcode_call_rel32 = 0xE8;
constexpr std::uint8_t opcode_jump_rel32 = 0xE9;
constexpr std::uint8_t opcode_indirect = 0xFF;
constexpr std::uint8_t modrm_call_indirect = 0x15;
constexpr std::uint8_t modrm_jump_indirect = 0x25;
constexpr std::uint8_t opcode_nop = 0x90;

// Reads under a guard; `ok` turns false when the guard could not unprotect.
std::uint8_t guarded_read_byte(MemoryAccess& memory, std::uint32_t address, bool& ok) {
    ScopedUnprotect guard(memory, address, 1);
    if (!guard.unprotected()) {
        ok = false;
        return 0;
    }
    return memory.read_byte(address);
}

std::uint32_t guarded_read_word(MemoryAccess& memory, std::uint32_t address, bool& ok) {
    ScopedUnprotect guard(memory, address, 4);
    if (!guard.unprotected()) {
        ok = false;
        return 0;
    }
    return memory.read_word(address);
}

// A branch whose opcode could not be written gets no displacement either, so a site is never
// left half rewritten.
std::uint32_t write_branch(MemoryAccess& memory, std::uint32_t site, std::uint32_t destination,
                           std::uint8_t opcode) {
    // Must come before the first write, which destroys the old instruction. The same value is
    // returned when unprotecting fails, so the result does not tell whether the site was changed.
    const BranchAtSite previous = decode_branch(memory, site);
    {
        ScopedUnprotect guard(memory, site, 1);
        if (!guard.unprotected()) return previous.destination;
        memory.write_byte(site, opcode);
    }
    {
        ScopedUnprotect guard(memory, site + 1, 4);
        if (!guard.unprotected()) return previous.destination;
        // The processor adds the displacement to the address after the five-byte instruction: site
        // 0x1000 and destination 0x1200 give 0x1FB, while a backward target of 0x0F00 wraps to
        // 0xFFFFFEFB.
        memory.write_word(site + 1, destination - (site + 5));
    }
    // An indirect branch is one byte longer than its replacement. Without the nop, a call would
    // return into the last byte of the old slot address and execute it.
    if (previous.length == 6) {
        ScopedUnprotect guard(memory, site + 5, 1);
        if (guard.unprotected()) memory.write_byte(site + 5, opcode_nop);
    }
    return previous.destination;
}

}  // namespace

ScopedUnprotect::ScopedUnprotect(MemoryAccess& memory, std::uint32_t address, std::uint32_t size)
    : memory_(memory), address_(address), size_(size) {
    unprotected_ = memory_.change_protection(address_, size_, protection_execute_read_write, previous_);
}

ScopedUnprotect::~ScopedUnprotect() {
    if (unprotected_) {
        // Receives the protection being replaced, which is no longer needed.
        std::uint32_t scratch = 0;
        memory_.change_protection(address_, size_, previous_, scratch);
    }
}

// An unreadable or unrecognised instruction yields a default-constructed result. An indirect
// branch whose slot lies outside the image still gets its length and slot, but its destination
// keeps the default.
BranchAtSite decode_branch(MemoryAccess& memory, std::uint32_t site) {
    BranchAtSite branch;
    bool ok = true;
    const std::uint8_t first = guarded_read_byte(memory, site, ok);
    if (!ok) return branch;
    if (first == opcode_call_rel32 || first == opcode_jump_rel32) {
        const std::uint32_t displacement = guarded_read_word(memory, site + 1, ok);
        if (!ok) return branch;
        branch.length = 5;
        branch.is_call = first == opcode_call_rel32;
        branch.destination = site + 5 + displacement;  // unsigned arithmetic wraps modulo 2^32
        return branch;
    }
    if (first != opcode_indirect) return branch;
    const std::uint8_t second = guarded_read_byte(memory, site + 1, ok);
    if (!ok || (second != modrm_call_indirect && second != modrm_jump_indirect)) return branch;
    const std::uint32_t slot = guarded_read_word(memory, site + 2, ok);
    if (!ok) return branch;
    branch.length = 6;
    branch.pointer_slot = slot;
    branch.is_call = second == modrm_call_indirect;
    // The slot lives in host data: read it as it is, without touching its protection.
    if (host::inside_image(slot)) branch.destination = memory.read_word(slot);
    return branch;
}

std::uint32_t read_branch_target(MemoryAccess& memory, std::uint32_t site) {
    return decode_branch(memory, site).destination;
}

std::uint32_t write_jump(MemoryAccess& memory, std::uint32_t site, std::uint32_t destination) {
    return write_branch(memory, site, destination, opcode_jump_rel32);
}

std::uint32_t write_call(MemoryAccess& memory, std::uint32_t site, std::uint32_t destination) {
    return write_branch(memory, site, destination, opcode_call_rel32);
}

void write_word(MemoryAccess& memory, std::uint32_t address, std::uint32_t value) {
    ScopedUnprotect guard(memory, address, 4);
    // Skipped without notice when the address cannot be unprotected.
    if (guard.unprotected()) memory.write_word(address, value);
}
