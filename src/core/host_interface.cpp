/*
 * Gives the rest of the code one way to reach host globals and two host routines. The Windows
 * branch turns fixed addresses into typed pointers and callable routines; the other branch points
 * the same interface at a single in-process object and logs each call there, so callers compile
 * and run unchanged against either.
 */
#include "core/host_interface.h"

#ifdef _WIN32

#include "core/hooks.h"
#include "core/host_addresses.h"

namespace {

template <typename T>
T* at(std::uint32_t address) {
    // Widening to uintptr_t first makes the integer pointer-sized before the cast.
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

using HostMemberRoutine4 = std::uint32_t(HOST_THISCALL*)(void*, std::uint32_t, std::uint32_t, std::uint32_t,
                                                          std::uint32_t);
using HostMemberRoutine3 = std::uint32_t(HOST_THISCALL*)(void*, std::uint32_t, std::uint32_t, std::uint32_t);

}  // namespace

const HostInterface& host_interface() {
    // Holds addresses of the globals, not their values, so each dereference sees what the host has
    // stored by then.
    static const HostInterface fixed = {
        at<void* const>(host::window_handle), at<void* const>(host::d3d_device), at<char>(host::ip_text),
        at<std::int32_t>(host::port),         at<void* const>(host::ui_manager), at<void* const>(host::ui_object),
    };
    return fixed;
}

std::uint32_t host_open_screen(void* manager, const char* package, std::uint32_t a, std::uint32_t b,
                               std::uint32_t c) {
    // Under thiscall the first parameter, the manager, travels in ECX and the other four go on the
    // stack.
    auto routine = reinterpret_cast<HostMemberRoutine4>(static_cast<std::uintptr_t>(host::open_screen));
    return routine(manager, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(package)), a, b, c);
}

std::uint32_t host_lobby_routine(void* object, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    auto routine = reinterpret_cast<HostMemberRoutine3>(static_cast<std::uintptr_t>(host::lobby_routine));
    return routine(object, a, b, c);
}

#else

NativeHost& native_host() {
    static NativeHost storage;
    return storage;
}

const HostInterface& host_interface() {
    NativeHost& storage = native_host();
    // These point into the static storage, so a value set through native_host() shows up here at
    // once.
    static const HostInterface native = {&storage.window_handle, &storage.d3d_device, storage.ip_text,
                                         &storage.port,          &storage.ui_manager, &storage.ui_object};
    return native;
}

std::uint32_t host_open_screen(void* manager, const char* package, std::uint32_t a, std::uint32_t b,
                               std::uint32_t c) {
    // The name is copied into a std::string, so package must not be null.
    native_host().open_screen_calls.push_back({manager, package, a, b, c});
    return 0;
}

std::uint32_t host_lobby_routine(void* object, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    native_host().lobby_routine_calls.push_back({object, "", a, b, c});
    return native_host().lobby_routine_result;
}

#endif
