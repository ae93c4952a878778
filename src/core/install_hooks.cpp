/*
 * Collects the addresses of the hook routines and hands them, with access to the process's own
 * memory and the shared plugin_state, to install_patches, which does the checking and writing.
 */
#include "core/install_hooks.h"

#include "core/hooks.h"
#include "core/patch_table.h"
#include "core/plugin_state.h"
#include "core/windows_memory.h"

namespace {
template <typename Routine>
std::uint32_t address_of(Routine routine) {
    // The narrowing keeps the whole address only where pointers are 32 bits wide.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(routine));
}
}  // namespace

int install_hooks() {
    HookDestinations hooks;
    hooks.device_ready = address_of(&hook_device_ready);
    hooks.input_poll = address_of(&hook_input_poll);
    hooks.frame_render = address_of(&hook_frame_render);
    hooks.device_reset = address_of(&hook_device_reset);
    hooks.device_reset_2 = address_of(&hook_device_reset_2);
    hooks.device_reset_3 = address_of(&hook_device_reset_3);
    hooks.device_reset_4 = address_of(&hook_device_reset_4);
    hooks.device_reset_5 = address_of(&hook_device_reset_5);
    hooks.input_callback = address_of(&hook_input_callback);
    hooks.ui_event = address_of(&hook_ui_event);
    // One entry serves both sites (steps 11 and 12), since neither keeps a previous destination;
    // the forwarding sites keep theirs and so need two.
    hooks.ip_text_address = address_of(&hook_ip_text_address);
    hooks.local_address = address_of(&hook_local_address);
    hooks.forward_17 = address_of(&hook_forward_17);
    hooks.forward_17_2 = address_of(&hook_forward_17_2);
    hooks.sku_text = address_of(&hook_sku_text);
    hooks.start_responder = address_of(&hook_start_responder);
    WindowsMemory memory;
    // The installed or dormant result is dropped, so 0 comes back either way.
    install_patches(memory, hooks, plugin_state);
    return 0;
}
