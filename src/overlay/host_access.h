// The host globals and the one host function the overlay uses. On Windows they sit at fixed
// addresses of the host image; natively they are plain storage that tests fill and inspect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace overlay::host {

constexpr std::size_t ip_text_size = 32;
constexpr std::size_t ui_object_flags_offset = 0x12c;   // 32-bit flag word
constexpr std::uint32_t ui_object_lan_flag = 0x40;
constexpr std::size_t ui_object_pending_offset = 0x172;  // byte cleared before the screen opens

char* ip_text();             // host_ip_text, 32 bytes, zero-terminated
std::int32_t* port();        // host_port
void* ui_manager();          // object behind host_ui_manager, or null
void* ui_object();           // object behind host_ui_object, or null
void* window_handle();       // host_window_handle
void* d3d_device();          // host_d3d_device
// host_open_screen (thiscall on the manager object); its result is ignored.
void open_screen(void* manager, const char* package, std::uint32_t a, std::uint32_t b, std::uint32_t c);

#ifndef _WIN32
// Native stand-in for the host, for tests.
struct OpenScreenCall {
    void* manager;
    std::string package;
    std::uint32_t a, b, c;
};
struct FakeHost {
    char ip_text[ip_text_size] = {};
    std::int32_t port = 0;
    void* ui_manager = nullptr;
    void* ui_object = nullptr;
    void* window_handle = nullptr;
    void* d3d_device = nullptr;
    std::vector<OpenScreenCall> open_screen_calls;
};
FakeHost& fake_host();
#endif

}  // namespace overlay::host
