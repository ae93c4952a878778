// The show trigger and the input gate that sit at the host's input routines. The decisions are
// portable; calling the sibling plug-in's SetPollingState is left to a caller the Windows side
// supplies (it must survive whichever calling convention the sibling was built with).
#pragma once

#include <cstdint>

namespace overlay {

constexpr std::uint32_t show_event = 0xc98356ba;
constexpr const char* sibling_module_name = "QUIB_PadRelay.asi";
constexpr const char* sibling_export_name = "SetPollingState";

// Host input may go through: Dear ImGui wants neither keyboard nor mouse and the host window
// is the active one.
bool input_is_free(bool ui_wants_keyboard, bool ui_wants_mouse, bool host_focused);

// Calls the sibling's SetPollingState entry with value (1 or 0).
using PollingStateCaller = void (*)(void* entry, std::int32_t value);

// One pass of the gate: tells the sibling whether to poll, or without it decides whether the
// host's next input callback is held back. Does nothing before the overlay is set up.
void run_input_gate(PollingStateCaller call_polling_state);

// After the host has handled a UI event: shows the window on the show event with the 2 key down.
void run_show_trigger(std::uint32_t event);

// Whether hook_input_callback lets the host's input callback run.
bool input_callback_allowed();

}  // namespace overlay
