// The few memory operations the patch code needs, over 32-bit host addresses. In the plug-in
// they go to the process's own memory and VirtualProtect; in tests to a paged fake that
// enforces protections, so the patch logic is checked without a 32-bit process.
#pragma once

#include <cstdint>

// Windows page protection values used by the patch code.
constexpr std::uint32_t protection_execute_read_write = 0x40;

// What a routine address leads into, as far as continuing a call there goes.
enum class CodeKind {
    none,         // not code of a loaded module: data, heap, stack, unmapped memory
    module_code,  // committed, executable and readable code of a loaded module (host or a DLL)
    plugin_code,  // the same, but the module is a copy of this plug-in
};

class MemoryAccess {
public:
    virtual ~MemoryAccess() = default;

    virtual std::uint8_t read_byte(std::uint32_t address) = 0;
    virtual std::uint32_t read_word(std::uint32_t address) = 0;     // little-endian, unaligned ok
    virtual void write_byte(std::uint32_t address, std::uint8_t value) = 0;
    virtual void write_word(std::uint32_t address, std::uint32_t value) = 0;

    // Sets the protection of the pages holding [address, address + size). On success stores the
    // protection those pages had before in `previous` and returns true.
    virtual bool change_protection(std::uint32_t address, std::uint32_t size, std::uint32_t protection,
                                   std::uint32_t& previous) = 0;

    // Whether `address` lies in executable code of a loaded module. Installing on top of another
    // mod's hook is only safe when the kept destination is a routine that can be called.
    virtual CodeKind code_at(std::uint32_t address) = 0;
};
