// Test double of another player's mod, as such mods hook the game: at load it redirects the
// host's frame-render call, its first device-reset call and the input-callback slot to hooks of
// its own, keeping what each led to and calling that on with the host's arguments and
// convention. It counts what reached each hook; the simulator reads the counts back.
// It touches nothing unless both calls are where it expects them (a careful mod on another build).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/host_addresses.h"

#define THISCALL __attribute__((thiscall))

namespace {

enum Hook { frame_render, device_reset, input_callback, hook_count };

std::uint32_t kept[hook_count];
std::atomic<std::uint32_t> calls[hook_count];
int hooks_installed = 0;

template <typename Routine>
Routine kept_routine(Hook hook) {
    return reinterpret_cast<Routine>(static_cast<std::uintptr_t>(kept[hook]));
}

// The host's conventions: frame render thiscall with two arguments the callee removes; reset
// and input callback thiscall without arguments.
std::uint32_t THISCALL frame_render_hook(void* object, std::uint32_t first, std::uint32_t second) {
    calls[frame_render].fetch_add(1);
    using Routine = std::uint32_t(THISCALL*)(void*, std::uint32_t, std::uint32_t);
    return kept_routine<Routine>(frame_render)(object, first, second);
}

std::uint32_t THISCALL device_reset_hook(void* object) {
    calls[device_reset].fetch_add(1);
    using Routine = std::uint32_t(THISCALL*)(void*);
    return kept_routine<Routine>(device_reset)(object);
}

std::uint32_t THISCALL input_callback_hook(void* object) {
    calls[input_callback].fetch_add(1);
    using Routine = std::uint32_t(THISCALL*)(void*);
    return kept_routine<Routine>(input_callback)(object);
}

std::uint8_t* bytes_at(std::uint32_t address) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

template <typename Function>
std::uint32_t address_of(Function function) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(function));
}

bool holds_call(std::uint32_t site) {
    MEMORY_BASIC_INFORMATION region{};
    return VirtualQuery(bytes_at(site), &region, sizeof region) != 0 && region.State == MEM_COMMIT &&
           *bytes_at(site) == 0xE8;
}

// Points the E8 rel32 call at `site` to `hook`; keeps where it led.
void hook_call(std::uint32_t site, Hook hook, std::uint32_t destination) {
    std::int32_t displacement = 0;
    std::memcpy(&displacement, bytes_at(site + 1), 4);
    kept[hook] = site + 5 + static_cast<std::uint32_t>(displacement);
    DWORD previous = 0;
    if (!VirtualProtect(bytes_at(site + 1), 4, PAGE_EXECUTE_READWRITE, &previous)) return;
    const std::uint32_t new_displacement = destination - (site + 5);
    std::memcpy(bytes_at(site + 1), &new_displacement, 4);
    VirtualProtect(bytes_at(site + 1), 4, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), bytes_at(site + 1), 4);
    ++hooks_installed;
}

void hook_slot(std::uint32_t slot, Hook hook, std::uint32_t destination) {
    std::memcpy(&kept[hook], bytes_at(slot), 4);
    DWORD previous = 0;
    if (!VirtualProtect(bytes_at(slot), 4, PAGE_READWRITE, &previous)) return;
    std::memcpy(bytes_at(slot), &destination, 4);
    VirtualProtect(bytes_at(slot), 4, previous, &previous);
    ++hooks_installed;
}

void install() {
    if (!holds_call(host::frame_render_site) || !holds_call(host::device_reset_sites[0])) return;
    hook_call(host::frame_render_site, frame_render, address_of(&frame_render_hook));
    hook_call(host::device_reset_sites[0], device_reset, address_of(&device_reset_hook));
    hook_slot(host::input_callback_slot, input_callback, address_of(&input_callback_hook));
}

}  // namespace

// Hooks installed (0 to 3), and the calls that reached each hook so far: frame render, device
// reset, input callback.
extern "C" __declspec(dllexport) int other_mod_double_calls(std::uint32_t* out, int room) {
    for (int i = 0; i < hook_count && i < room; ++i) out[i] = calls[i].load();
    return hooks_installed;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) install();
    return TRUE;
}
