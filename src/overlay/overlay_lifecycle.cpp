#include "overlay/overlay_lifecycle.h"

#include "core/host_interface.h"
#include "core/plugin_state.h"
#include "imgui.h"
#include "overlay/connection_window.h"
#include "overlay/input_gate.h"
#include "overlay/key_state.h"

namespace overlay {

namespace {

void look_up_sibling(OverlayPlatform& platform) {
    if (plugin_state.sibling_lookup_done) return;
    if (plugin_state.sibling_module == nullptr) {
        plugin_state.sibling_module = platform.find_loaded_module(sibling_module_name);
    }
    if (plugin_state.sibling_module != nullptr) {
        plugin_state.set_polling_state = platform.find_export(plugin_state.sibling_module, sibling_export_name);
    }
    plugin_state.sibling_lookup_done = true;
}

}  // namespace

void set_up_overlay(OverlayPlatform& platform) {
    if (plugin_state.overlay_ready.load()) return;
    // The back ends need both; a host that reports device-ready without them keeps running
    // without the overlay, which comes up at a later device-ready that has both.
    void* const window = *host_interface().window_handle;
    void* const device = *host_interface().d3d_device;
    if (window == nullptr || device == nullptr) return;

    plugin_state.host_wndproc = platform.install_subclass(window);
    plugin_state.wndproc_handlers.push_back(platform.message_handler());

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NoMouseCursorChange;
    // Keyboard navigation alone must not claim the keyboard: on the first frame the library
    // focuses its hidden fallback window, and the gate would hold the host's input back for a
    // frame with nothing on screen. While the window is up its modal popup claims the keyboard.
    io.ConfigFlags |= ImGuiConfigFlags_NavNoCaptureKeyboard;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();

    platform.init_platform_backend(window);
    platform.init_renderer_backend(device);

    plugin_state.overlay_ready = true;
    look_up_sibling(platform);
}

void begin_ui_frame(OverlayPlatform& platform) {
    platform.renderer_new_frame();
    platform.platform_new_frame();
    ImGui::NewFrame();
}

void run_ui_frame(OverlayPlatform& platform) {
    if (!plugin_state.overlay_ready.load()) return;
    begin_ui_frame(platform);
    if (plugin_state.overlay_visible.load()) {
        if (!ImGui::IsPopupOpen(connection_window_title)) ImGui::OpenPopup(connection_window_title);
        draw_connection_window();
    }
    ImGui::EndFrame();
    ImGui::Render();
    // A hidden window leaves the frame empty; the renderer's draw call would then only cost the
    // host time (state block capture and restore) without changing the picture.
    ImDrawData* draw_data = ImGui::GetDrawData();
    if (draw_data != nullptr && draw_data->TotalVtxCount > 0) platform.render_draw_data(draw_data);
}

void before_device_reset(OverlayPlatform& platform) {
    if (plugin_state.overlay_ready.load()) platform.invalidate_device_objects();
}

void after_device_reset(OverlayPlatform& platform) {
    if (plugin_state.overlay_ready.load()) platform.create_device_objects();
}

#ifndef _WIN32
void reset_native_session() {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    PluginState& state = plugin_state;
    state.host_wndproc = nullptr;
    state.wndproc_handlers.clear();
    state.host_focused = true;
    state.overlay_ready = false;
    state.sibling_module = nullptr;
    state.sibling_lookup_done = false;
    state.set_polling_state = nullptr;
    state.host_input_blocked = false;
    state.overlay_visible = false;
    state.window_initialised = false;
    state.use_upnp = false;
    state.online = false;
    state.wan_ip_text.publish(initial_wan_ip_text);
    state.wan_ip = 0;
    state.ip_query_running = false;
    release_all_keys();
    native_host() = NativeHost{};
}
#endif

}  // namespace overlay
