// The input gate's truth table, the input callback and the show trigger.
#include <vector>

#include "overlay/input_gate.h"
#include "overlay/key_state.h"
#include "overlay_harness.h"

namespace overlay_test {
namespace {

// Kept at file scope because record_polling_state is a plain function and cannot carry state of
// its own; SetUp empties it before each test.
std::vector<std::int32_t> polling_calls;
void record_polling_state(void* entry, std::int32_t value) {
    // The entry is a made-up address that is compared and not called, which shows that the gate
    // hands on the pointer held in plugin_state unchanged.
    EXPECT_EQ(entry, reinterpret_cast<void*>(0x5010));
    polling_calls.push_back(value);
}

class InputGateTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        polling_calls.clear();
    }
};

TEST_F(InputGateTest, TruthTable) {
    struct Row {
        bool sibling, wants_keyboard, wants_mouse, focused;
        int polling_value;  // -1: not called
        bool blocked;
    };
    // With a sibling the flag stays false, and the value is 1 only when the host is focused and
    // Dear ImGui wants neither device. Without one nothing is called, and the flag turns true as
    // soon as either device is wanted or focus is lost.
    const Row rows[] = {
        {true, false, false, true, 1, false},  {true, false, false, false, 0, false},
        {true, true, false, true, 0, false},   {true, true, true, false, 0, false},
        {true, false, true, true, 0, false},   {false, false, false, true, -1, false},
        {false, false, false, false, -1, true}, {false, true, false, true, -1, true},
        {false, true, true, false, -1, true},  {false, false, true, true, -1, true},
    };
    set_up();
    frame();
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "sibling " << row.sibling << " keyboard " << row.wants_keyboard
                                          << " mouse " << row.wants_mouse << " focused " << row.focused);
        polling_calls.clear();
        plugin_state.set_polling_state = row.sibling ? reinterpret_cast<void*>(0x5010) : nullptr;
        // Cleared so that a true left by the row before cannot pass for this row's result.
        plugin_state.host_input_blocked = false;
        ImGuiIO& io = ImGui::GetIO();
        // Written straight into io with no frame between here and the gate, because NewFrame works
        // both flags out afresh and would overwrite them.
        io.WantCaptureKeyboard = row.wants_keyboard;
        io.WantCaptureMouse = row.wants_mouse;
        plugin_state.host_focused = row.focused;
        overlay::run_input_gate(&record_polling_state);
        if (row.polling_value < 0) {
            EXPECT_TRUE(polling_calls.empty());
        } else {
            EXPECT_EQ(polling_calls, std::vector<std::int32_t>{row.polling_value});
        }
        EXPECT_EQ(plugin_state.host_input_blocked.load(), row.blocked);
        EXPECT_EQ(overlay::input_callback_allowed(), !row.blocked);
    }
}

TEST_F(InputGateTest, HiddenOverlayNeverHoldsInputBack) {
    for (bool sibling : {true, false}) {
        // Both passes share one test body, so the reset that SetUp does between tests is done by
        // hand here.
        reset_overlay_state();
        polling_calls.clear();
        set_up();
        plugin_state.set_polling_state = sibling ? reinterpret_cast<void*>(0x5010) : nullptr;
        // The host's order in a frame: the poll (the gate), the callback, then the picture.
        for (int host_frame = 0; host_frame < 6; ++host_frame) {
            SCOPED_TRACE(::testing::Message() << "sibling " << sibling << " frame " << host_frame);
            // In the first round the gate runs after set-up but before a single Dear ImGui frame,
            // so the start-up values of the capture flags must let input through too.
            overlay::run_input_gate(&record_polling_state);
            EXPECT_TRUE(overlay::input_callback_allowed());
            frame();
        }
        // The round brackets make six elements of value 1, one per host frame; braces would make
        // the two elements 6 and 1.
        if (sibling) EXPECT_EQ(polling_calls, std::vector<std::int32_t>(6, 1));
    }
}

TEST_F(InputGateTest, OpenWindowHoldsInputBackAndClosingReleasesIt) {
    for (bool sibling : {true, false}) {
        reset_overlay_state();
        polling_calls.clear();
        set_up();
        plugin_state.set_polling_state = sibling ? reinterpret_cast<void*>(0x5010) : nullptr;
        frame();
        show_window();
        for (int pass = 0; pass < 3; ++pass) {
            overlay::run_input_gate(&record_polling_state);
            frame();
            EXPECT_EQ(overlay::input_callback_allowed(), sibling);  // the sibling way never skips the callback
        }
        press_key_for_one_frame(overlay::key_escape);
        // The Escape frame itself still has the window, so the capture flags need further frames
        // to drop before the gate is asked again.
        frame(2);
        overlay::run_input_gate(&record_polling_state);
        EXPECT_TRUE(overlay::input_callback_allowed());
        if (sibling) {
            // Three zeros come from the passes with the window open, and the 1 from the single
            // gate run after closing.
            EXPECT_EQ(polling_calls, (std::vector<std::int32_t>{0, 0, 0, 1}));
        } else {
            EXPECT_TRUE(polling_calls.empty());
        }
    }
}

TEST_F(InputGateTest, GateAndTriggerBeforeSetUpStandAside) {
    // A polling entry and a lost focus would make the gate pass 0 after set-up, so an empty call
    // list shows that it stops before looking at either.
    plugin_state.set_polling_state = reinterpret_cast<void*>(0x5010);
    plugin_state.host_focused = false;
    overlay::run_input_gate(&record_polling_state);
    overlay::set_key_down(overlay::key_show, true);
    overlay::run_show_trigger(overlay::show_event);
    EXPECT_TRUE(polling_calls.empty());
    EXPECT_FALSE(plugin_state.host_input_blocked.load());
    EXPECT_FALSE(plugin_state.overlay_visible.load());
}

TEST_F(InputGateTest, ShowTriggerNeedsTheEventAndTheTwoKey) {
    struct Case {
        std::uint32_t event;
        bool key_down;
        bool shown;
    };
    set_up();
    frame();
    for (const Case& c : {Case{0xc98356ba, true, true}, Case{0xc98356ba, false, false}, Case{0xc98356bb, true, false},
                          Case{0, true, false}}) {
        plugin_state.overlay_visible = false;
        // Set before each case because a successful show clears it; the last check in the loop
        // reads the cleared flag as a second sign of showing.
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
        overlay::set_key_down(overlay::key_show, c.key_down);
        overlay::run_show_trigger(c.event);
        EXPECT_EQ(plugin_state.overlay_visible.load(), c.shown) << std::hex << c.event << " " << c.key_down;
        EXPECT_EQ((ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) == 0, c.shown);
    }
}

TEST_F(InputGateTest, ShowingAgainWhileOpenChangesNothing) {
    set_up();
    frame();
    show_window();
    click(locate(id_of("Online")));
    // Fatal on failure: unless the click has really unticked the box, the later check for a
    // re-tick would prove nothing.
    ASSERT_FALSE(plugin_state.online.load());
    // A fresh showing would clear this flag, so finding it still set at the end shows that the
    // second trigger did nothing.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    overlay::set_key_down(overlay::key_show, true);
    overlay::run_show_trigger(overlay::show_event);
    frame(2);
    EXPECT_FALSE(plugin_state.online.load());  // not re-ticked: the showing was not restarted
    EXPECT_TRUE(plugin_state.window_initialised);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
}

}  // namespace
}  // namespace overlay_test
