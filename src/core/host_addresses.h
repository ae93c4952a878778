// Every address of the one host build the plug-in binds to (image base 0x400000): patch sites,
// routine-pointer slots, the data word, the globals it reads and writes and the functions it
// calls. One table, so the installer, the host interface and the host simulator agree.
#pragma once

#include <cstdint>

namespace host {

enum class AddressRole {
    call_site,         // holds a CALL the plug-in redirects
    jump_site,         // holds a JMP (or code) the plug-in overwrites with a JMP
    routine_slot,      // 32-bit routine pointer in host data
    data_word,         // 32-bit host data word
    global,            // host global read or written by the overlay / network hooks
    function,          // host function called by address
};

struct HostAddress {
    const char* name;
    std::uint32_t address;
    AddressRole role;
};

// The host image as far as the plug-in knows it: from the image base to the page after the
// highest address used (a host routine lies in the image's code, below its data).
constexpr std::uint32_t image_begin = 0x400000;
constexpr std::uint32_t image_end = 0x983000;

constexpr bool inside_image(std::uint32_t address) {
    return address >= image_begin && address < image_end;
}

// Patch sites.
constexpr std::uint32_t device_ready_site = 0x666146;
constexpr std::uint32_t input_poll_site = 0x6df8e5;
constexpr std::uint32_t frame_render_site = 0x516f93;
constexpr std::uint32_t device_reset_sites[5] = {0x6db302, 0x6de185, 0x6e72c1, 0x6e753e, 0x6e7606};
constexpr std::uint32_t input_callback_slot = 0x8a7bac;
constexpr std::uint32_t ui_event_slot = 0x89e39c;
constexpr std::uint32_t ip_text_address_sites[2] = {0x841665, 0x841dd5};
constexpr std::uint32_t local_address_site = 0x841641;
constexpr std::uint32_t forward_17_sites[2] = {0x851482, 0x86408a};
constexpr std::uint32_t lobby_flag_word = 0x8c7adc;
constexpr std::uint32_t skip_jump_site = 0x851661;
constexpr std::uint32_t skip_jump_destination = 0x8516ca;
constexpr std::uint32_t sku_text_site = 0x794a52;
constexpr std::uint32_t start_responder_sites[2] = {0x553ab5, 0x553afa};

// Globals.
constexpr std::uint32_t window_handle = 0x982bf4;   // HWND
constexpr std::uint32_t d3d_device = 0x982bdc;      // IDirect3DDevice9*
constexpr std::uint32_t ip_text = 0x8f42ec;         // char[32], zero-terminated
constexpr std::uint32_t ip_text_size = 32;
constexpr std::uint32_t port = 0x8f430c;            // int32; its upper 16 bits at 0x8f430e
constexpr std::uint32_t ui_manager = 0x91cadc;      // object pointer for open_screen
constexpr std::uint32_t ui_object = 0x91cf90;       // object pointer (flags at +0x12c, +0x172)

// Functions (thiscall).
constexpr std::uint32_t open_screen = 0x5257f0;     // (name, 0, 0, 0)
constexpr std::uint32_t lobby_routine = 0x792bf0;   // (a, b, c)

constexpr HostAddress address_table[] = {
    {"device_ready_site", device_ready_site, AddressRole::call_site},
    {"input_poll_site", input_poll_site, AddressRole::jump_site},
    {"frame_render_site", frame_render_site, AddressRole::call_site},
    {"device_reset_site_1", device_reset_sites[0], AddressRole::call_site},
    {"device_reset_site_2", device_reset_sites[1], AddressRole::call_site},
    {"device_reset_site_3", device_reset_sites[2], AddressRole::call_site},
    {"device_reset_site_4", device_reset_sites[3], AddressRole::call_site},
    {"device_reset_site_5", device_reset_sites[4], AddressRole::call_site},
    {"input_callback_slot", input_callback_slot, AddressRole::routine_slot},
    {"ui_event_slot", ui_event_slot, AddressRole::routine_slot},
    {"ip_text_address_site_1", ip_text_address_sites[0], AddressRole::call_site},
    {"ip_text_address_site_2", ip_text_address_sites[1], AddressRole::call_site},
    {"local_address_site", local_address_site, AddressRole::call_site},
    {"forward_17_site_1", forward_17_sites[0], AddressRole::call_site},
    {"forward_17_site_2", forward_17_sites[1], AddressRole::call_site},
    {"lobby_flag_word", lobby_flag_word, AddressRole::data_word},
    {"skip_jump_site", skip_jump_site, AddressRole::jump_site},
    {"sku_text_site", sku_text_site, AddressRole::call_site},
    {"start_responder_site_1", start_responder_sites[0], AddressRole::call_site},
    {"start_responder_site_2", start_responder_sites[1], AddressRole::call_site},
    {"host_window_handle", window_handle, AddressRole::global},
    {"host_d3d_device", d3d_device, AddressRole::global},
    {"host_ip_text", ip_text, AddressRole::global},
    {"host_port", port, AddressRole::global},
    {"host_ui_manager", ui_manager, AddressRole::global},
    {"host_ui_object", ui_object, AddressRole::global},
    {"host_open_screen", open_screen, AddressRole::function},
    {"host_lobby_routine", lobby_routine, AddressRole::function},
};

}  // namespace host
