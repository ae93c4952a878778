// The twenty patches that bind the plug-in into the host, as data, and the installer that
// writes them in order after checking that the image is the build they belong to.
//
// Other mods may have been loaded first and redirected some of the same calls and slots to
// their own hooks, keeping what was there and calling it on. So the build is recognised by what
// such a mod leaves alone: every checked site still holds a branch of the kind the host has there
// (a call stays a call, a jump a jump), and the routine it leads to is code of a loaded module,
// the host image's or another DLL's. Each site's previous destination is kept on its own and the
// hook continues in it, so the chain that was in place before stays whole.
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
    std::uint32_t device_reset = 0;    // the first reset site
    std::uint32_t device_reset_2 = 0;  // one entry per further reset site, each with its own
    std::uint32_t device_reset_3 = 0;  // kept destination
    std::uint32_t device_reset_4 = 0;
    std::uint32_t device_reset_5 = 0;
    std::uint32_t input_callback = 0;
    std::uint32_t ui_event = 0;
    std::uint32_t ip_text_address = 0;
    std::uint32_t local_address = 0;
    std::uint32_t forward_17 = 0;
    std::uint32_t forward_17_2 = 0;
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
    // Where the previous destination goes, or null. A step that keeps one is checked before
    // anything is written: its site must hold a branch of the step's kind (its slot a routine
    // pointer) leading into module code.
    std::uint32_t PluginState::*kept;
};

constexpr PatchStep patch_table[] = {
    {1, host::device_ready_site, PatchKind::call, &HookDestinations::device_ready, 0,
     &PluginState::orig_device_ready},
    {2, host::input_poll_site, PatchKind::jump, &HookDestinations::input_poll, 0,
     &PluginState::orig_input_poll},
    {3, host::frame_render_site, PatchKind::call, &HookDestinations::frame_render, 0,
     &PluginState::orig_frame_render},
    {4, host::device_reset_sites[0], PatchKind::call, &HookDestinations::device_reset, 0,
     &PluginState::orig_device_reset},
    {5, host::device_reset_sites[1], PatchKind::call, &HookDestinations::device_reset_2, 0,
     &PluginState::orig_device_reset_2},
    {6, host::device_reset_sites[2], PatchKind::call, &HookDestinations::device_reset_3, 0,
     &PluginState::orig_device_reset_3},
    {7, host::device_reset_sites[3], PatchKind::call, &HookDestinations::device_reset_4, 0,
     &PluginState::orig_device_reset_4},
    {8, host::device_reset_sites[4], PatchKind::call, &HookDestinations::device_reset_5, 0,
     &PluginState::orig_device_reset_5},
    {9, host::input_callback_slot, PatchKind::routine_slot, &HookDestinations::input_callback, 0,
     &PluginState::orig_input_callback},
    {10, host::ui_event_slot, PatchKind::routine_slot, &HookDestinations::ui_event, 0,
     &PluginState::orig_ui_event},
    {11, host::ip_text_address_sites[0], PatchKind::call, &HookDestinations::ip_text_address, 0, nullptr},
    {12, host::ip_text_address_sites[1], PatchKind::call, &HookDestinations::ip_text_address, 0, nullptr},
    {13, host::local_address_site, PatchKind::call, &HookDestinations::local_address, 0,
     &PluginState::orig_local_address},
    {14, host::forward_17_sites[0], PatchKind::call, &HookDestinations::forward_17, 0,
     &PluginState::orig_forward_17},
    {15, host::forward_17_sites[1], PatchKind::call, &HookDestinations::forward_17_2, 0,
     &PluginState::orig_forward_17_2},
    {16, host::lobby_flag_word, PatchKind::data_word, nullptr, 0, nullptr},
    {17, host::skip_jump_site, PatchKind::jump, nullptr, host::skip_jump_destination, nullptr},
    {18, host::sku_text_site, PatchKind::call, &HookDestinations::sku_text, 0, nullptr},
    {19, host::start_responder_sites[0], PatchKind::call, &HookDestinations::start_responder, 0, nullptr},
    {20, host::start_responder_sites[1], PatchKind::call, &HookDestinations::start_responder, 0, nullptr},
};

constexpr int patch_place_count = static_cast<int>(sizeof patch_table / sizeof patch_table[0]);

// How far a check of the patch places reads. In the running host it stops at the first place
// that differs: on another build a later slot may lie in memory that is not mapped, and a slot
// is read plainly. Over an executable file every place is read (unmapped means zero there), so
// a report can say how many differ.
enum class PatchCheckExtent { until_first_mismatch, every_place };

// The steps whose site or slot does not look like the build the table belongs to, in table
// order (with `until_first_mismatch` at most one). A destination in a copy of this plug-in
// counts as a mismatch: a second copy stays out. Reads only (guarded like every site access;
// slots plainly). The one rule: the plug-in at load and `router_check game` both run it.
struct PatchPlacesCheck {
    int mismatch_count = 0;
    int mismatched_steps[patch_place_count] = {};  // the first `mismatch_count` are set

    bool all_expected() const { return mismatch_count == 0; }
    int first_mismatched_step() const { return mismatch_count > 0 ? mismatched_steps[0] : 0; }
};
PatchPlacesCheck check_patch_sites(MemoryAccess& memory, PatchCheckExtent extent);

// The first step whose site or slot does not look like the expected build, or 0 when all do
// (check_patch_sites until the first mismatch).
int find_mismatched_step(MemoryAccess& memory);

// The table entry of a step number, or null.
const PatchStep* patch_step(int step);

enum class InstallResult { installed, dormant };

// Checks the image, then writes every patch in table order and keeps the previous destinations
// in `state`; on a mismatch writes nothing and leaves the orig_* fields alone. Either way the
// first status text is published.
InstallResult install_patches(MemoryAccess& memory, const HookDestinations& hooks, PluginState& state);
