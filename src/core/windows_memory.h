// MemoryAccess over the process's own memory and VirtualProtect (Windows only).
#pragma once

#include "core/memory_access.h"

class WindowsMemory : public MemoryAccess {
public:
    std::uint8_t read_byte(std::uint32_t address) override;
    std::uint32_t read_word(std::uint32_t address) override;
    void write_byte(std::uint32_t address, std::uint8_t value) override;
    void write_word(std::uint32_t address, std::uint32_t value) override;
    bool change_protection(std::uint32_t address, std::uint32_t size, std::uint32_t protection,
                           std::uint32_t& previous) override;
    CodeKind code_at(std::uint32_t address) override;
};
