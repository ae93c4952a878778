#include "overlay/wndproc_chain.h"

#include "core/plugin_state.h"

namespace overlay {

void track_focus(std::uint32_t message, std::uintptr_t wparam) {
    if (message != message_activate && message != message_activate_app) return;
    plugin_state.host_focused = (wparam & 0xFFFFu) != 0;
}

bool message_goes_to_host(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    track_focus(message, wparam);
    if (plugin_state.wndproc_handlers.empty()) return true;
    // Every handler sees the message, also after one has consumed it; results add up as 32-bit
    // integers (unsigned, so that the sum wraps instead of overflowing).
    std::uint32_t sum = 0;
    for (MessageHandler handler : plugin_state.wndproc_handlers) {
        sum += static_cast<std::uint32_t>(handler(window, message, wparam, lparam));
    }
    return sum == 0;
}

}  // namespace overlay
