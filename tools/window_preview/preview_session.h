// Runs the overlay's real set-up, show trigger and frame code headlessly, drawing through Dear
// ImGui's OpenGL back end into Mesa's off-screen buffer, so the "Manual IP Connection" window can
// be looked at without Windows, Direct3D 9, a display or a 32-bit host. The overlay keeps its
// state in process-wide globals (the Dear ImGui context and plugin_state), so only one session
// may exist at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace preview {

struct PreviewSettings {
    std::string wan_text = "203.0.113.7";      // what the address query would have published
    std::string typed_address = "192.168.1.20";  // typed into "IP Address" through the keyboard queue
    int port = 3658;                             // what the host's port field holds
    int width = 800;
    int height = 600;
};

// Where a run of glyphs landed in the last frame, in picture pixels.
struct TextBox {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

class PreviewSession {
public:
    // Sets the overlay up, shows the window with the 2 key held at the show event, types the
    // address and runs frames until the modal's dimming has settled. Throws std::invalid_argument
    // for a side outside 1..8192 pixels, std::logic_error while another session exists and
    // std::runtime_error when Mesa provides no off-screen context.
    explicit PreviewSession(const PreviewSettings& settings);
    ~PreviewSession();
    PreviewSession(const PreviewSession&) = delete;
    PreviewSession& operator=(const PreviewSession&) = delete;

    // Host frames at 60 per second, each drawing the backdrop and then the overlay's frame.
    void run_frames(int count);

    // Every place where `text` (spaces ignored, since they draw nothing) was drawn in the last
    // frame, in drawing order. Found by the font atlas coordinates of the glyph quads.
    std::vector<TextBox> find_text(const char* text) const;

    // Rests the mouse on the number-th "(?)" marker (1-based, in drawing order) long enough for
    // its tooltip to show, with Dear ImGui drawing the mouse pointer. False when there is none.
    bool hover_help_marker(int number);

    // The picture of the last frame: the game's stand-in backdrop with the overlay drawn over it.
    // Stays valid until the next call.
    const Image& picture();

private:
    class Platform;
    void close();  // leaves the overlay as at load and frees the way for the next session
    std::unique_ptr<Platform> platform_;
};

}  // namespace preview
