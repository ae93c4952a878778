// The overlay's hooks in the host and the real Win32 / Direct3D 9 back ends. Everything that
// decides anything lives in the portable overlay code; this file only adapts calling
// conventions and forwards to Windows and Dear ImGui's back ends.
#include <windows.h>

#include <d3d9.h>

#include <cstdint>

#include "core/hooks.h"
#include "core/plugin_state.h"
#include "imgui.h"
#include "imgui_impl_dx9.h"
#include "imgui_impl_win32.h"
#include "overlay/input_gate.h"
#include "overlay/overlay_lifecycle.h"
#include "overlay/wndproc_chain.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND window, UINT message, WPARAM wparam,
                                                             LPARAM lparam);

LRESULT CALLBACK subclass_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
std::int32_t ui_message_handler(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

namespace {

class Win32Dx9Platform final : public overlay::OverlayPlatform {
public:
    void* install_subclass(void* window) override {
        LONG previous = SetWindowLongA(static_cast<HWND>(window), GWL_WNDPROC,
                                       reinterpret_cast<LONG>(&subclass_wndproc));
        return reinterpret_cast<void*>(previous);
    }
    MessageHandler message_handler() override { return &ui_message_handler; }
    void init_platform_backend(void* window) override { ImGui_ImplWin32_Init(window); }
    void init_renderer_backend(void* device) override {
        ImGui_ImplDX9_Init(static_cast<IDirect3DDevice9*>(device));
    }
    void* find_loaded_module(const char* name) override { return GetModuleHandleA(name); }
    void* find_export(void* module, const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
    }
    void renderer_new_frame() override { ImGui_ImplDX9_NewFrame(); }
    void platform_new_frame() override { ImGui_ImplWin32_NewFrame(); }
    void render_draw_data(ImDrawData* draw_data) override { ImGui_ImplDX9_RenderDrawData(draw_data); }
    void invalidate_device_objects() override { ImGui_ImplDX9_InvalidateDeviceObjects(); }
    void create_device_objects() override { ImGui_ImplDX9_CreateDeviceObjects(); }
};

Win32Dx9Platform& platform() {
    static Win32Dx9Platform instance;
    return instance;
}

}  // namespace

LRESULT CALLBACK subclass_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (!overlay::message_goes_to_host(window, message, wparam, lparam)) return 0;
    return CallWindowProcA(reinterpret_cast<WNDPROC>(plugin_state.host_wndproc), window, message, wparam, lparam);
}

std::int32_t ui_message_handler(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    // The subclass is in place a moment before the back ends exist; Dear ImGui's handler needs them.
    if (plugin_state.overlay_ready.load()) {
        ImGui_ImplWin32_WndProcHandler(static_cast<HWND>(window), message, wparam, lparam);
    }
    return 0;
}

// Helpers the naked routines call (cdecl, plain C names). Each returns the host routine the hook
// continues in, or stores it where a jump can reach it without touching a register.
extern "C" {
std::uint32_t overlay_continue_device_ready = 0;
std::uint32_t overlay_continue_input_poll = 0;

void overlay_device_ready_step() {
    overlay::set_up_overlay(platform());
    overlay_continue_device_ready = plugin_state.orig_device_ready;
}

std::uint32_t overlay_frame_render_target() { return plugin_state.orig_frame_render; }

void overlay_frame_render_step() { overlay::run_ui_frame(platform()); }

// `site` 0 to 4: the reset site that called; each continues where it led before.
std::uint32_t overlay_before_device_reset_step(std::uint32_t site) {
    static constexpr std::uint32_t PluginState::*kept[5] = {
        &PluginState::orig_device_reset, &PluginState::orig_device_reset_2, &PluginState::orig_device_reset_3,
        &PluginState::orig_device_reset_4, &PluginState::orig_device_reset_5};
    overlay::before_device_reset(platform());
    return plugin_state.*kept[site < 5 ? site : 0];
}

void overlay_after_device_reset_step() { overlay::after_device_reset(platform()); }

// Calls the sibling's SetPollingState with one argument and puts ESP back afterwards, so it
// works whether the sibling cleans its argument (stdcall) or leaves it to us (cdecl).
__attribute__((naked)) void overlay_call_polling_state(void* /*entry*/, std::int32_t /*value*/) {
    asm volatile(
        "pushl %ebp\n\t"
        "movl %esp, %ebp\n\t"
        "pushl 12(%ebp)\n\t"
        "call *8(%ebp)\n\t"
        "movl %ebp, %esp\n\t"
        "popl %ebp\n\t"
        "ret\n\t");
}

void overlay_input_poll_step() {
    overlay::run_input_gate(&overlay_call_polling_state);
    overlay_continue_input_poll = plugin_state.orig_input_poll;
}
}

#define OVERLAY_STRINGIFY_(x) #x
#define OVERLAY_STRINGIFY(x) OVERLAY_STRINGIFY_(x)
#define ASM_NAME(name) OVERLAY_STRINGIFY(__USER_LABEL_PREFIX__) #name

// Device ready: set up, then jump into the host routine, which returns straight to the host
// with its own result. Every register the host handed over reaches the host routine unchanged.
extern "C" __attribute__((naked)) void hook_device_ready() {
    asm volatile(
        "pushfl\n\t"
        "pushal\n\t"
        "cld\n\t"
        "call " ASM_NAME(overlay_device_ready_step) "\n\t"
        "popal\n\t"
        "popfl\n\t"
        "jmp *" ASM_NAME(overlay_continue_device_ready) "\n\t");
}

// Frame: the host routine first with the host's two arguments and ECX, then one UI frame.
// Whether the host routine cleaned its arguments is read from ESP, and the hook returns the
// same way (ret 8 or ret), so the host's caller finds the stack it expects.
extern "C" __attribute__((naked)) void hook_frame_render() {
    asm volatile(
        "pushl %ebp\n\t"
        "movl %esp, %ebp\n\t"
        "pushl %esi\n\t"
        "pushl %ecx\n\t"
        "call " ASM_NAME(overlay_frame_render_target) "\n\t"
        "popl %ecx\n\t"
        "movl %esp, %esi\n\t"          // ESP before the arguments
        "pushl 12(%ebp)\n\t"
        "pushl 8(%ebp)\n\t"
        "call *%eax\n\t"
        "movl %esi, %edx\n\t"
        "subl %esp, %edx\n\t"          // 0: the routine cleaned its arguments; 8: it did not
        "movl %esi, %esp\n\t"
        "pushl %eax\n\t"
        "pushl %edx\n\t"
        "call " ASM_NAME(overlay_frame_render_step) "\n\t"
        "popl %edx\n\t"
        "popl %eax\n\t"
        "popl %esi\n\t"
        "popl %ebp\n\t"
        "testl %edx, %edx\n\t"
        "jnz 1f\n\t"
        "ret $8\n\t"
        "1:\n\t"
        "ret\n\t");
}

// Device reset: release the renderer's device objects, the host's reset (ECX kept), re-create.
// Entered from one of the per-site entries below with the site's number in EDX (free in the
// host's thiscall: it carries no argument).
extern "C" __attribute__((naked)) void overlay_device_reset_body() {
    asm volatile(
        "pushl %ecx\n\t"
        "pushl %edx\n\t"
        "call " ASM_NAME(overlay_before_device_reset_step) "\n\t"
        "addl $4, %esp\n\t"
        "popl %ecx\n\t"
        "call *%eax\n\t"
        "pushl %eax\n\t"
        "call " ASM_NAME(overlay_after_device_reset_step) "\n\t"
        "popl %eax\n\t"
        "ret\n\t");
}

#define OVERLAY_DEVICE_RESET_ENTRY(name, site)                   \
    extern "C" __attribute__((naked)) void name() {              \
        asm volatile("movl $" #site ", %edx\n\t"                 \
                     "jmp " ASM_NAME(overlay_device_reset_body)); \
    }
OVERLAY_DEVICE_RESET_ENTRY(hook_device_reset, 0)
OVERLAY_DEVICE_RESET_ENTRY(hook_device_reset_2, 1)
OVERLAY_DEVICE_RESET_ENTRY(hook_device_reset_3, 2)
OVERLAY_DEVICE_RESET_ENTRY(hook_device_reset_4, 3)
OVERLAY_DEVICE_RESET_ENTRY(hook_device_reset_5, 4)

// Input poll: entered by the host's jump with the host's stack; every register and the flags are
// kept, the gate runs on an aligned stack, and the host routine is entered by a jump.
extern "C" __attribute__((naked)) void hook_input_poll() {
    asm volatile(
        "pushfl\n\t"
        "pushal\n\t"
        "movl %esp, %ebp\n\t"
        "andl $-16, %esp\n\t"
        "cld\n\t"
        "call " ASM_NAME(overlay_input_poll_step) "\n\t"
        "movl %ebp, %esp\n\t"
        "popal\n\t"
        "popfl\n\t"
        "jmp *" ASM_NAME(overlay_continue_input_poll) "\n\t");
}

std::uint32_t HOST_THISCALL hook_ui_event(void* object, std::uint32_t event, std::uint32_t second,
                                          std::uint32_t third, std::uint32_t fourth) {
    using UiEventRoutine = std::uint32_t(HOST_THISCALL*)(void*, std::uint32_t, std::uint32_t, std::uint32_t,
                                                         std::uint32_t);
    auto host_routine = reinterpret_cast<UiEventRoutine>(static_cast<std::uintptr_t>(plugin_state.orig_ui_event));
    const std::uint32_t result = host_routine(object, event, second, third, fourth);
    overlay::run_show_trigger(event);
    return result;
}

std::uint32_t HOST_THISCALL hook_input_callback(void* object) {
    if (!overlay::input_callback_allowed()) return 0;
    using InputCallbackRoutine = std::uint32_t(HOST_THISCALL*)(void*);
    auto host_routine =
        reinterpret_cast<InputCallbackRoutine>(static_cast<std::uintptr_t>(plugin_state.orig_input_callback));
    return host_routine(object);
}
