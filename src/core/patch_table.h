// The twenty patches that bind the plug-in into the host, as data, and the installer that
// writes them in order after checking that the image is the build they belong to.
#pragma once

#include <cstdint>

#include "core/host_addresses.h"
#include "core/memory_access.h"
#include "core/plugin_state.h"

// Absolute addresses of the plug-in's hook routines (taken from the real functions on Windows,
// made up in tests).
struct HookDestinations {
    std::uint32_t device_ready = 0;
    std::uint32_t input_poll = 0;
    std::uint32_t frame_render = 0;
    std::uint32_t device_reset = 0;
    std::uint32_t input_callback = 0;
    std::uint32_t ui_event = 0;
    std::uint32_t ip_text_address = 0;
    std::uint32_t local_address = 0;
    std::uint32_t forward_17 = 0;
    std::uint32_t sku_text = 0;
    std::uint32_t start_responder = 0;
};

enum class PatchKind { call, jump, routine_slot, data_word };

struct PatchStep {
    int step;
    std::uint32_t site;
    PatchKind kind;
    std::uint32_t HookDestinations::*hook;   // new destination, or null for `fixed_value`
    std::uint32_t fixed_value;               // host address or data value when `hook` is null
    std::uint32_t PluginState::*kept;        // where the previous destination goes, or null
    // The site's current destination is kept, or a hook relies on it through a shared field:
    // the installer only patches when it holds a branch into the host image.
    bool needs_host_destination;
};

constexpr PatchStep patch_table[] = {
    {1, host::device_ready_site, PatchKind::call, &HookDestinations::device_ready, 0,
     &PluginState::orig_device_ready, true},
    {2, host::input_poll_site, PatchKind::jump, &HookDestinations::input_poll, 0,
     &PluginState::orig_input_poll, true},
    {3, host::frame_render_site, PatchKind::call, &HookDestinations::frame_render, 0,
     &PluginState::orig_frame_render, true},
    {4, host::device_reset_sites[0], PatchKind::call, &HookDestinations::device_reset, 0,
     &PluginState::orig_device_reset, true},
    {5, host::device_reset_sites[1], PatchKind::call, &HookDestinations::device_reset, 0, nullptr, true},
    {6, host::device_reset_sites[2], PatchKind::call, &HookDestinations::device_reset, 0, nullptr, true},
    {7, host::device_reset_sites[3], PatchKind::call, &HookDestinations::device_reset, 0, nullptr, true},
    {8, host::device_reset_sites[4], PatchKind::call, &HookDestinations::device_reset, 0, nullptr, true},
    {9, host::input_callback_slot, PatchKind::routine_slot, &HookDestinations::input_callback, 0,
     &PluginState::orig_input_callback, true},
    {10, host::ui_event_slot, PatchKind::routine_slot, &HookDestinations::ui_event, 0,
     &PluginState::orig_ui_event, true},
    {11, host::ip_text_address_sites[0], PatchKind::call, &HookDestinations::ip_text_address, 0, nullptr, false},
    {12, host::ip_text_address_sites[1], PatchKind::call, &HookDestinations::ip_text_address, 0, nullptr, false},
    {13, host::local_address_site, PatchKind::call, &HookDestinations::local_address, 0,
     &PluginState::orig_local_address, true},
    {14, host::forward_17_sites[0], PatchKind::call, &HookDestinations::forward_17, 0,
     &PluginState::orig_forward_17, true},
    {15, host::forward_17_sites[1], PatchKind::call, &HookDestinations::forward_17, 0, nullptr, true},
    {16, host::lobby_flag_word, PatchKind::data_word, nullptr, 0, nullptr, false},
    {17, host::skip_jump_site, PatchKind::jump, nullptr, host::skip_jump_destination, nullptr, false},
    {18, host::sku_text_site, PatchKind::call, &HookDestinations::sku_text, 0, nullptr, false},
    {19, host::start_responder_sites[0], PatchKind::call, &HookDestinations::start_responder, 0, nullptr, false},
    {20, host::start_responder_sites[1], PatchKind::call, &HookDestinations::start_responder, 0, nullptr, false},
};

constexpr const char* initial_wan_ip_text = "Querying IP...";

// The first step whose site or slot does not look like the expected build, or 0 when all do.
// Reads only (guarded like every site access; slots plainly).
int find_mismatched_step(MemoryAccess& memory);

enum class InstallResult { installed, dormant };

// Checks the image, then writes every patch in table order and keeps the previous destinations
// in `state`; on a mismatch writes nothing and leaves the orig_* fields alone. Either way the
// first status text is published.
InstallResult install_patches(MemoryAccess& memory, const HookDestinations& hooks, PluginState& state);
