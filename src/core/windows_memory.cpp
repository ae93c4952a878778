#include "core/windows_memory.h"

#include <windows.h>

#include <cstring>

namespace {
volatile std::uint8_t* byte_at(std::uint32_t address) {
    return reinterpret_cast<volatile std::uint8_t*>(static_cast<std::uintptr_t>(address));
}
}  // namespace

std::uint8_t WindowsMemory::read_byte(std::uint32_t address) { return *byte_at(address); }

std::uint32_t WindowsMemory::read_word(std::uint32_t address) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(byte_at(address)[i]) << (8 * i);
    return value;
}

void WindowsMemory::write_byte(std::uint32_t address, std::uint8_t value) { *byte_at(address) = value; }

// One 32-bit store, as a displacement or data word must never be seen half written.
void WindowsMemory::write_word(std::uint32_t address, std::uint32_t value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &value, sizeof value);
}

bool WindowsMemory::change_protection(std::uint32_t address, std::uint32_t size, std::uint32_t protection,
                                      std::uint32_t& previous) {
    DWORD old_protection = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size, protection,
                        &old_protection)) {
        return false;
    }
    previous = old_protection;
    return true;
}
