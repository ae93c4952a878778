// Set-up, frame sequencing, device resets and the window-procedure chain, with a fake platform.
#include <gmock/gmock.h>

#include <vector>

#include "overlay/wndproc_chain.h"
#include "overlay_harness.h"

namespace overlay_test {
namespace {

using LifecycleTest = OverlayTest;
using ::testing::ElementsAre;

TEST_F(LifecycleTest, SetUpRunsOnceInOrderWithTheContextSettings) {
    // The fake module and its export must be registered before set_up(), which does the lookup;
    // the handle 0x5000 ties the two entries together.
    platform.loaded_modules["QUIB_PadRelay.asi"] = reinterpret_cast<void*>(0x5000);
    platform.exports["QUIB_PadRelay.asi!SetPollingState"] = reinterpret_cast<void*>(0x5010);
    set_up();
    set_up();  // a repeated device-ready call must not subclass the window again
    // ElementsAre wants exactly these calls in this order, so one extra call from the second
    // set_up() would fail here.
    EXPECT_THAT(platform.calls, ElementsAre("install_subclass", "init_platform_backend", "init_renderer_backend",
                                            "find_loaded_module QUIB_PadRelay.asi", "find_export SetPollingState"));
    EXPECT_EQ(plugin_state.host_wndproc, platform.previous_wndproc);
    // One handler after two set-ups: a second entry would see each message twice and count twice
    // in the sum that decides whether the host gets it.
    EXPECT_EQ(plugin_state.wndproc_handlers.size(), 1u);
    EXPECT_TRUE(plugin_state.overlay_ready.load());
    EXPECT_EQ(plugin_state.set_polling_state, reinterpret_cast<void*>(0x5010));
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    // Null file names keep Dear ImGui from reading or writing its settings and log files in the
    // host's working directory.
    EXPECT_EQ(io.IniFilename, nullptr);
    EXPECT_EQ(io.LogFilename, nullptr);
}

TEST_F(LifecycleTest, SiblingWithoutTheExportOrNotLoadedLeavesNoPollingEntry) {
    for (bool loaded : {false, true}) {
        reset_overlay_state();
        // The platform is a member of the fixture and reset_overlay_state() does not touch it, so
        // its call log is replaced here, or the count below would include the pass before.
        platform = FakePlatform{};
        if (loaded) platform.loaded_modules["QUIB_PadRelay.asi"] = reinterpret_cast<void*>(0x5000);
        set_up();
        EXPECT_EQ(plugin_state.set_polling_state, nullptr);
        EXPECT_TRUE(plugin_state.sibling_lookup_done);
        // The export is asked for only when the module was found: 0 calls when it is not loaded, 1
        // when it is loaded but lacks the export.
        EXPECT_EQ(platform.count("find_export SetPollingState"), loaded ? 1 : 0);
    }
}

TEST_F(LifecycleTest, FramesAndResetsBeforeSetUpLeaveTheHostAlone) {
    frame(3);
    overlay::before_device_reset(platform);
    overlay::after_device_reset(platform);
    EXPECT_TRUE(platform.calls.empty());
    // No context may exist yet, so these entry points have to return before they touch Dear ImGui.
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST_F(LifecycleTest, DeviceReadyWithoutWindowOrDeviceWaitsForALaterOne) {
    // Both made-up handles come from reset_overlay_state() and are kept to be put back, since the
    // host structure is shared by the whole process.
    void* const window = native_host().window_handle;
    void* const device = native_host().d3d_device;
    for (auto [missing_window, missing_device] : {std::pair{true, false}, {false, true}, {true, true}}) {
        native_host().window_handle = missing_window ? nullptr : window;
        native_host().d3d_device = missing_device ? nullptr : device;
        set_up();
        frame(2);
        overlay::before_device_reset(platform);
        // The log covers all rounds so far, so a single back-end call in one of them fails this
        // and the later rounds.
        EXPECT_TRUE(platform.calls.empty());
        EXPECT_FALSE(plugin_state.overlay_ready.load());
        EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
        EXPECT_TRUE(plugin_state.wndproc_handlers.empty());
    }
    native_host().window_handle = window;
    native_host().d3d_device = device;
    set_up();
    EXPECT_TRUE(plugin_state.overlay_ready.load());
    // A count of 1 after three refused attempts shows that those attempts left nothing half done
    // behind.
    EXPECT_EQ(platform.count("install_subclass"), 1);
    EXPECT_EQ(platform.subclassed_window, window);
    EXPECT_EQ(platform.platform_window, window);
    EXPECT_EQ(platform.renderer_device, device);
}

TEST_F(LifecycleTest, HiddenFramesRunEveryTimeButSkipTheDrawCall) {
    set_up();
    platform.calls.clear();
    frame(2);
    EXPECT_THAT(platform.calls,
                ElementsAre("renderer_new_frame", "platform_new_frame", "renderer_new_frame", "platform_new_frame"));
    // Dear ImGui's counter goes up in NewFrame, so 2 shows that hidden frames are complete ones
    // and not just back-end calls.
    EXPECT_EQ(ImGui::GetFrameCount(), 2);

    show_window();
    // Taken as a base instead of a fixed number, because how many of the three frames in
    // show_window() draw is left open.
    const int rendered = platform.count("render_draw_data");
    EXPECT_GE(rendered, 1);
    frame();
    EXPECT_EQ(platform.count("render_draw_data"), rendered + 1);

    press_key_for_one_frame(0x1B);  // Escape: that frame still draws the window
    EXPECT_EQ(platform.count("render_draw_data"), rendered + 2);
    frame(3);
    EXPECT_EQ(platform.count("render_draw_data"), rendered + 2);
    // The sum follows the test: 2 hidden frames, 3 from show_window(), 1 open, 1 with Escape down
    // and 3 after closing, 10 in all.
    EXPECT_EQ(platform.count("renderer_new_frame"), 2 + 3 + 1 + 1 + 3);
}

TEST_F(LifecycleTest, DeviceResetReleasesBeforeAndRecreatesAfter) {
    set_up();
    platform.calls.clear();
    overlay::before_device_reset(platform);
    // A marker in the same log, so that the order of release, host reset and re-creation can be
    // checked as one list.
    platform.calls.push_back("host reset");
    overlay::after_device_reset(platform);
    EXPECT_THAT(platform.calls, ElementsAre("invalidate_device_objects", "host reset", "create_device_objects"));
}

TEST_F(LifecycleTest, ActivationMessagesTrackFocus) {
    struct Case {
        std::uint32_t message;
        std::uintptr_t wparam;
        bool focused_after;
    };
    EXPECT_TRUE(plugin_state.host_focused.load());  // before any activation message
    // For WM_ACTIVATE only the low word tells the state: 0x00010000 is not zero but has low word
    // 0, so it means inactive, while 0x00010001 has low word 1 and means active.
    for (const Case& c : {Case{0x0006, 0x00010000, false},  // WM_ACTIVATE inactive, minimised
                          Case{0x0006, 2, true},             // WA_CLICKACTIVE
                          Case{0x0006, 0, false}, Case{0x0006, 0x00010001, true},
                          Case{0x001C, 0, false}, Case{0x001C, 1, true},
                          Case{0x0100, 0, true}}) {          // WM_KEYDOWN leaves focus as it is
        EXPECT_TRUE(overlay::message_goes_to_host(nullptr, c.message, c.wparam, 0));
        EXPECT_EQ(plugin_state.host_focused.load(), c.focused_after) << c.message << " " << c.wparam;
    }
}

// Shared by the three handlers below, which are plain functions; the test empties it before each
// case.
std::vector<std::uint32_t> seen_messages;
std::int32_t passes(void*, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    seen_messages.push_back(message);
    return 0;
}
// Its 1 makes the sum non-zero unless another handler takes it back.
std::int32_t consumes(void*, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    seen_messages.push_back(message);
    return 1;
}
// Its -1 cancels one handler that returned 1, so the message still reaches the host.
std::int32_t gives_back(void*, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    seen_messages.push_back(message);
    return -1;
}

TEST_F(LifecycleTest, HandlersAllSeeTheMessageAndTheirSumDecides) {
    struct Case {
        std::vector<MessageHandler> handlers;
        bool goes_to_host;
    };
    const Case cases[] = {
        {{}, true}, {{&passes}, true}, {{&consumes, &passes}, false},
        {{&consumes, &gives_back}, true},  // results add up to zero
    };
    for (const Case& c : cases) {
        // Replaces the whole list, so no set-up is needed and the sum comes from this case's
        // handlers alone.
        plugin_state.wndproc_handlers = c.handlers;
        seen_messages.clear();
        EXPECT_EQ(overlay::message_goes_to_host(nullptr, 0x0201, 0, 0), c.goes_to_host);
        // With consumes first and passes second both must have run: a non-zero result does not cut
        // the round short.
        EXPECT_EQ(seen_messages.size(), c.handlers.size());
    }
}

}  // namespace
}  // namespace overlay_test
