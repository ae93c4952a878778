// The overlay's life on the host's window and device: set-up, one Dear ImGui frame per host
// frame, and the renderer's device objects around the host's device resets. The Win32 and
// Direct3D 9 calls sit behind OverlayPlatform so the sequencing runs natively with a fake.
#pragma once

#include "core/plugin_state.h"

struct ImDrawData;

namespace overlay {

class OverlayPlatform {
public:
    virtual ~OverlayPlatform() = default;
    // Puts the overlay's window procedure in front of the host's; returns the previous one.
    virtual void* install_subclass(void* window) = 0;
    virtual MessageHandler message_handler() = 0;
    virtual void init_platform_backend(void* window) = 0;
    virtual void init_renderer_backend(void* device) = 0;
    // A module the process has already loaded (never loads one), or null.
    virtual void* find_loaded_module(const char* name) = 0;
    virtual void* find_export(void* module, const char* name) = 0;
    virtual void renderer_new_frame() = 0;
    virtual void platform_new_frame() = 0;
    virtual void render_draw_data(ImDrawData* draw_data) = 0;
    virtual void invalidate_device_objects() = 0;
    virtual void create_device_objects() = 0;
};

// Set-up at the host's device-ready call (before the host routine runs). Runs once: a repeated
// call would make the subclass its own predecessor. Waits, doing nothing, while the host's
// window handle or device is still null.
void set_up_overlay(OverlayPlatform& platform);

// Starts one Dear ImGui frame: renderer, platform, then the library.
void begin_ui_frame(OverlayPlatform& platform);

// The overlay's part of a host frame, after the host has drawn: nothing before the set-up.
void run_ui_frame(OverlayPlatform& platform);

// Around the host's device reset: release the renderer's device objects before it and
// re-create them after it (both only once the overlay is set up).
void before_device_reset(OverlayPlatform& platform);
void after_device_reset(OverlayPlatform& platform);

#ifndef _WIN32
// Native hosts of the overlay (tests, the window preview) run several sessions in one process.
// This returns everything to a freshly loaded plug-in: no Dear ImGui context, the overlay's and
// the window's state as at attach (the status text initial_wan_ip_text), no key held, empty native
// host storage.
void reset_native_session();
#endif

}  // namespace overlay
