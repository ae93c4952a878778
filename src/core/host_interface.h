// The host globals and host functions the plug-in uses, behind one seam. On Windows every
// pointer is a fixed address of the host image and the functions are thin cdecl wrappers that
// call the host's thiscall routines; natively the pointers lead to `native_host()` storage and
// the functions record their calls there, so portable code using them is testable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostInterface {
    void* const* window_handle;  // host_window_handle (HWND)
    void* const* d3d_device;     // host_d3d_device (IDirect3DDevice9*)
    char* ip_text;               // host_ip_text, 32 bytes, zero-terminated
    std::int32_t* port;          // host_port; its upper 16-bit half is the word at 0x8f430e
    void* const* ui_manager;     // host_ui_manager: the object host_open_screen is called on
    void* const* ui_object;      // host_ui_object: flags word at +0x12c, byte at +0x172
};

const HostInterface& host_interface();

// host_open_screen (0x5257f0) on `manager` with (package, a, b, c); thiscall, callee cleans.
std::uint32_t host_open_screen(void* manager, const char* package, std::uint32_t a, std::uint32_t b,
                               std::uint32_t c);
// host_lobby_routine (0x792bf0) on `object` with (a, b, c); thiscall, callee cleans.
std::uint32_t host_lobby_routine(void* object, std::uint32_t a, std::uint32_t b, std::uint32_t c);

#ifndef _WIN32
struct NativeHost {
    struct Call {
        void* object;
        std::string text;  // the package name of host_open_screen, empty for the lobby routine
        std::uint32_t a, b, c;
    };
    void* window_handle = nullptr;
    void* d3d_device = nullptr;
    char ip_text[32] = {};
    std::int32_t port = 0;
    void* ui_manager = nullptr;
    void* ui_object = nullptr;
    std::vector<Call> open_screen_calls;
    std::vector<Call> lobby_routine_calls;
    std::uint32_t lobby_routine_result = 0;
};
NativeHost& native_host();
#endif
