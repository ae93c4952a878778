// Every routine the plug-in binds into the host (32-bit Windows only). Each one keeps the
// calling convention of the host routine it stands in for; where the host's convention is not
// known for certain (the frame routine, the routines without arguments), the hook is a naked
// routine that preserves ECX for the host routine and mirrors whichever side cleans the stack.
#pragma once

#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
#define HOST_THISCALL __attribute__((thiscall))
#define HOST_CDECL __attribute__((cdecl))
#else
#define HOST_THISCALL
#define HOST_CDECL
#endif

extern "C" {
// Overlay (src/overlay).
void hook_device_ready();   // naked: set-up, then jumps on into the host routine (its result kept)
void hook_frame_render();   // naked: host routine with the host's two arguments, then one UI frame
void hook_device_reset();   // naked: release UI device objects, host reset, re-create them
void hook_device_reset_2(); // the same for the further reset sites, each continuing in what
void hook_device_reset_3(); // its own site led to before
void hook_device_reset_4();
void hook_device_reset_5();
void hook_input_poll();     // naked: entered by the host's jump, leaves by a jump
}
std::uint32_t HOST_THISCALL hook_ui_event(void* object, std::uint32_t event, std::uint32_t second,
                                          std::uint32_t third, std::uint32_t fourth);
std::uint32_t HOST_THISCALL hook_input_callback(void* object);

// Online assistance (src/online).
extern "C" {
void hook_forward_17();     // naked: third stack argument := 17, then jumps to the host routine
void hook_forward_17_2();   // the same for the second site
}
std::uint32_t HOST_CDECL hook_ip_text_address();
const char* HOST_CDECL hook_sku_text();
std::uint32_t HOST_THISCALL hook_start_responder(void* object, std::uint32_t a, std::uint32_t b, std::uint32_t c);
std::uint32_t HOST_CDECL hook_local_address(std::uint32_t x, std::uint32_t y);
