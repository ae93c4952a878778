// The overlay's real window drawn through Mesa: the picture must show the window where Dear ImGui
// placed it, with legible text, the typed address in its field, and the chosen marker's tooltip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/host_interface.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "preview_session.h"

// Mesa's off-screen interface keeps a record for every buffer it has drawn into until the process
// ends; the leak checker of the sanitizer build must not count those as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }

namespace {

using preview::Image;
using preview::PreviewSession;
using preview::PreviewSettings;
using preview::TextBox;

// Pixels inside the box that are light like Dear ImGui's text (the text colour is near white).
int light_pixels_in(const Image& image, const TextBox& box) {
    int count = 0;
    for (int y = static_cast<int>(box.min_y); y < static_cast<int>(box.max_y); ++y) {
        for (int x = static_cast<int>(box.min_x); x < static_cast<int>(box.max_x); ++x) {
            const std::uint8_t* p = image.at(x, y);
            count += (p[0] > 200 && p[1] > 200 && p[2] > 200) ? 1 : 0;
        }
    }
    return count;
}

std::size_t session_text_count(const PreviewSession& session, const char* text) {
    return session.find_text(text).size();
}

void expect_near(const std::uint8_t* pixel, ImVec4 colour, int tolerance) {
    EXPECT_NEAR(pixel[0], colour.x * 255.0f, tolerance);
    EXPECT_NEAR(pixel[1], colour.y * 255.0f, tolerance);
    EXPECT_NEAR(pixel[2], colour.z * 255.0f, tolerance);
}

TEST(WindowPreview, PictureShowsTheWindowWithItsTextsOverTheDimmedGame) {
    struct Case {
        int width, height;
    };
    for (const Case& c : {Case{800, 600}, Case{1280, 720}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PreviewSettings settings;
        settings.wan_text = "203.0.113.7";
        settings.typed_address = "10.0.0.42";
        settings.port = 65536 + 3658;  // the window keeps only the lower half
        settings.width = c.width;
        settings.height = c.height;
        PreviewSession session(settings);
        const Image& picture = session.picture();
        ASSERT_EQ(picture.width, c.width);
        ASSERT_EQ(picture.height, c.height);
        ASSERT_EQ(picture.rgb.size(), static_cast<std::size_t>(c.width) * c.height * 3);

        // The keyboard input reached the host's own field through the real text field.
        EXPECT_STREQ(native_host().ip_text, "10.0.0.42");

        for (const char* text : {"Manual IP Connection", "WAN IP: 203.0.113.7", "10.0.0.42", "3658",
                                 "Use UPnP for host port", "Connect (Return)", "Cancel (ESC)"}) {
            const auto found = session.find_text(text);
            ASSERT_EQ(found.size(), 1u) << text;
            EXPECT_GT(light_pixels_in(picture, found[0]), 15) << text;
        }
        EXPECT_EQ(session.find_text("(?)").size(), 3u);

        const ImGuiWindow* window = ImGui::FindWindowByName("Manual IP Connection");
        ASSERT_NE(window, nullptr);
        const ImRect frame = window->Rect();
        const TextBox title = session.find_text("Manual IP Connection")[0];
        EXPECT_TRUE(frame.Contains(ImVec2(title.min_x, title.min_y)) &&
                    frame.Contains(ImVec2(title.max_x, title.max_y)));
        EXPECT_LT(title.max_y, frame.Min.y + window->TitleBarHeight());

        // The title bar left of the title, and the window's padding at its lower corners: the dark
        // popup background, nearly opaque over the game.
        ImGuiStyle& style = ImGui::GetStyle();
        expect_near(picture.at(static_cast<int>(title.min_x) - 2, static_cast<int>(title.min_y) + 4),
                    style.Colors[ImGuiCol_TitleBgActive], 2);
        for (const int x : {static_cast<int>(frame.Min.x) + 4, static_cast<int>(frame.Max.x) - 5}) {
            const std::uint8_t* padding = picture.at(x, static_cast<int>(frame.Max.y) - 4);
            for (int channel = 0; channel < 3; ++channel) EXPECT_LT(padding[channel], 40) << x << " " << channel;
        }

        // Outside the window the game picture is dimmed by the modal's veil: the top-left backdrop
        // pixel (60, 90, 170) blended with the veil colour at its alpha.
        const ImU32 veil = ImGui::GetColorU32(ImGuiCol_ModalWindowDimBg);
        const float alpha = static_cast<float>((veil >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
        const ImVec4 veil_colour = style.Colors[ImGuiCol_ModalWindowDimBg];
        const ImVec4 expected(60 * (1 - alpha) / 255.0f + veil_colour.x * alpha,
                              90 * (1 - alpha) / 255.0f + veil_colour.y * alpha,
                              170 * (1 - alpha) / 255.0f + veil_colour.z * alpha, 1.0f);
        expect_near(picture.at(0, 0), expected, 2);
    }
}

TEST(WindowPreview, TypedAddressChangesOnlyItsField) {
    PreviewSettings typed;
    typed.typed_address = "192.168.1.20";
    PreviewSettings empty;
    empty.typed_address = "";

    Image with_address;
    TextBox field;
    {
        PreviewSession session(typed);
        const auto found = session.find_text(typed.typed_address.c_str());
        ASSERT_EQ(found.size(), 1u);
        field = found[0];
        with_address = session.picture();
    }
    Image without_address;
    {
        PreviewSession session(empty);
        EXPECT_TRUE(session.find_text(typed.typed_address.c_str()).empty());
        without_address = session.picture();
    }
    ASSERT_EQ(with_address.rgb.size(), without_address.rgb.size());

    // The field's rows, up to just past the text, hold the text and the text cursor of either
    // picture; nothing else may change.
    auto in_field = [&](int x, int y) { return x < field.max_x + 4 && y >= field.min_y - 4 && y < field.max_y + 4; };
    int changed_in_field = 0, changed_elsewhere = 0;
    for (int y = 0; y < with_address.height; ++y) {
        for (int x = 0; x < with_address.width; ++x) {
            const std::uint8_t* with = with_address.at(x, y);
            const bool changed = !std::equal(with, with + 3, without_address.at(x, y));
            (in_field(x, y) ? changed_in_field : changed_elsewhere) += changed ? 1 : 0;
        }
    }
    EXPECT_GT(changed_in_field, 60);
    EXPECT_EQ(changed_elsewhere, 0);
    EXPECT_GT(light_pixels_in(with_address, field), 15);
    EXPECT_LT(light_pixels_in(without_address, field), light_pixels_in(with_address, field) / 4);
}

TEST(WindowPreview, HoveringAMarkerShowsItsTooltip) {
    PreviewSession session(PreviewSettings{});
    const char* upnp_tooltip = "Opens a port mapping via UPnP on UDP port 3658.";
    EXPECT_TRUE(session.find_text(upnp_tooltip).empty());
    EXPECT_FALSE(session.hover_help_marker(4));
    EXPECT_FALSE(session.hover_help_marker(0));

    ASSERT_TRUE(session.hover_help_marker(2));
    const auto found = session.find_text(upnp_tooltip);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(light_pixels_in(session.picture(), found[0]), 100);
    EXPECT_TRUE(session.find_text("Your external IP address.").empty());  // only the hovered marker's
}

TEST(WindowPreview, RefusesASecondSessionAndImpossibleSizes) {
    {
        PreviewSession first(PreviewSettings{});
        EXPECT_THROW(PreviewSession second(PreviewSettings{}), std::logic_error);
        EXPECT_EQ(session_text_count(first, "Manual IP Connection"), 1u);  // the first one is untouched
    }
    PreviewSettings empty;
    empty.width = 0;
    EXPECT_THROW(PreviewSession session(empty), std::invalid_argument);
    PreviewSettings huge;
    huge.height = 100000;
    EXPECT_THROW(PreviewSession session(huge), std::invalid_argument);
    PreviewSession after_refusals(PreviewSettings{});  // a refused session leaves the way free
    EXPECT_EQ(session_text_count(after_refusals, "Manual IP Connection"), 1u);
}

}  // namespace
