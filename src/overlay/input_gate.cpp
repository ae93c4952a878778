/*
 * Turns Dear ImGui's capture flags and the tracked window focus into one verdict per poll, then
 * either sends it to the sibling's entry or keeps it in a flag that the input callback hook reads.
 * The show trigger works from the same shared state.
 */
#include "overlay/input_gate.h"

#include "core/plugin_state.h"
#include "imgui.h"
#include "overlay/key_state.h"

namespace overlay {

namespace {
// The gate and the trigger read the context that the set-up creates; before it they stand aside.
bool ui_ready() { return plugin_state.overlay_ready.load() && ImGui::GetCurrentContext() != nullptr; }
}  // namespace

bool input_is_free(bool ui_wants_keyboard, bool ui_wants_mouse, bool host_focused) {
    return !ui_wants_keyboard && !ui_wants_mouse && host_focused;
}

void run_input_gate(PollingStateCaller call_polling_state) {
    if (!ui_ready()) return;
    const ImGuiIO& io = ImGui::GetIO();
    const bool free = input_is_free(io.WantCaptureKeyboard, io.WantCaptureMouse, plugin_state.host_focused.load());
    if (plugin_state.set_polling_state != nullptr) {
        call_polling_state(plugin_state.set_polling_state, free ? 1 : 0);
    } else {
        plugin_state.host_input_blocked = !free;
    }
}

void run_show_trigger(std::uint32_t event) {
    if (!ui_ready()) return;
    if (event != show_event || !key_is_down(key_show) || plugin_state.overlay_visible.load()) return;
    plugin_state.overlay_visible = true;
    // Set-up turns this flag on; clearing it lets Dear ImGui change the mouse cursor once the
    // window shows.
    ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
}

bool input_callback_allowed() { return !plugin_state.host_input_blocked.load(); }

}  // namespace overlay
