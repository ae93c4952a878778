#include "core/windows_memory.h"

#include <windows.h>

#include <cstring>

namespace {
// An export only this plug-in has (UPNPNAT::discovery(), as MinGW names it in the export table).
constexpr const char* plugin_marker_export = "_ZN7UPNPNAT9discoveryEv";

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

// Code of a loaded module: an image mapping, committed, readable and executable. A module that
// exports the UPnP client's members is a copy of this plug-in.
CodeKind WindowsMemory::code_at(std::uint32_t address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &region, sizeof region) == 0) {
        return CodeKind::none;
    }
    const DWORD executable = PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (region.Type != MEM_IMAGE || region.State != MEM_COMMIT || (region.Protect & executable) == 0 ||
        (region.Protect & PAGE_GUARD) != 0) {
        return CodeKind::none;
    }
    const auto module = static_cast<HMODULE>(region.AllocationBase);
    return GetProcAddress(module, plugin_marker_export) != nullptr ? CodeKind::plugin_code : CodeKind::module_code;
}
