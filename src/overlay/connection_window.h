// The "Manual IP Connection" window: a modal Dear ImGui popup drawn once per frame while the
// overlay is visible. Free of platform calls but the key-state function, so it runs headless.
#pragma once

namespace overlay {

constexpr const char* connection_window_title = "Manual IP Connection";
constexpr const char* lan_screen_package = "UI_PC_LAN.fng";

// Draws one frame of the window. Call at the top level of a Dear ImGui frame, after
// ImGui::OpenPopup(connection_window_title) in this or an earlier frame of the showing.
void draw_connection_window();

// A greyed "(?)" on the current line that shows text in a tooltip while hovered.
void help_marker(const char* text);

// The two ways out of a showing (the buttons and Return/Escape).
void connect_action();
void cancel_action();

}  // namespace overlay
