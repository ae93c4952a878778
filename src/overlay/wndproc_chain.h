// The portable part of the host window's subclass: focus tracking and the handler chain.
#pragma once

#include <cstdint>

namespace overlay {

constexpr std::uint32_t message_activate = 0x0006;      // WM_ACTIVATE
constexpr std::uint32_t message_activate_app = 0x001C;  // WM_ACTIVATEAPP

// Updates host_focused from WM_ACTIVATE / WM_ACTIVATEAPP (low word of wparam non-zero = active).
void track_focus(std::uint32_t message, std::uintptr_t wparam);

// Tracks focus, runs every handler of wndproc_handlers in order, and says whether the message
// goes on to the host's window procedure (false: a handler consumed it, the result is 0).
bool message_goes_to_host(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

}  // namespace overlay
