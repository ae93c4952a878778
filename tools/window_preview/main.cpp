// window_preview: renders the overlay's "Manual IP Connection" window over a stand-in game
// picture and writes it as a PNG file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "png_file.h"
#include "preview_session.h"

namespace {

void print_usage() {
    std::fprintf(stderr,
                 "usage: window_preview OUT.png [--wan TEXT] [--ip TEXT] [--port N] [--hover-help N]\n"
                 "  --wan TEXT       text shown after \"WAN IP: \" (default 203.0.113.7)\n"
                 "  --ip TEXT        address typed into \"IP Address\" (default 192.168.1.20)\n"
                 "  --port N         value of the host's port field (default 3658)\n"
                 "  --hover-help N   rest the mouse on the N-th \"(?)\" marker (1 to 3) to show its tooltip\n");
}

// Succeeds only when the entire string is one number that fits an int, so "", "12x" and
// "99999999999" all fail. `value` is written on success alone.
bool parse_int(const char* text, int& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a leftover error would
    // reject a good number.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // `end == text` catches input without digits, `*end` catches trailing characters, and the int
    // bounds matter where long is wider than int.
    if (errno != 0 || end == text || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    preview::PreviewSettings settings;
    std::string output;
    int hover_help = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option given last has no value, fails its own branch and, because it starts with
        // "--", ends in the usage branch with exit code 2.
        const bool has_value = i + 1 < argc;
        if (argument == "--wan" && has_value) {
            settings.wan_text = argv[++i];
        } else if (argument == "--ip" && has_value) {
            settings.typed_address = argv[++i];
        } else if (argument == "--port" && has_value) {
            if (!parse_int(argv[++i], settings.port)) {
                std::fprintf(stderr, "window_preview: --port needs a whole number\n");
                return 2;
            }
        } else if (argument == "--hover-help" && has_value) {
            if (!parse_int(argv[++i], hover_help) || hover_help < 1) {
                std::fprintf(stderr, "window_preview: --hover-help needs a marker number from 1\n");
                return 2;
            }
        } else if (argument == "-h" || argument == "--help") {
            print_usage();
            return 0;
        } else if (argument.rfind("--", 0) != 0 && output.empty()) {
            // Only the first bare argument becomes the output path; a second one finds `output`
            // filled and gets the usage text.
            output = argument;
        } else {
            print_usage();
            return 2;
        }
    }
    if (output.empty()) {
        print_usage();
        return 2;
    }

    // The session constructor reports its failures by throwing. From here on failures exit with 1,
    // while command line mistakes exit with 2.
    try {
        preview::PreviewSession session(settings);
        // Hovering runs further frames, so it has to come before the picture is taken. Zero means
        // no marker was asked for.
        if (hover_help > 0 && !session.hover_help_marker(hover_help)) {
            std::fprintf(stderr, "window_preview: the window has no \"(?)\" marker number %d\n", hover_help);
            return 1;
        }
        // This refers to an image held by the session, so the session must outlive the writing and
        // the message below.
        const preview::Image& picture = session.picture();
        if (!preview::write_png(output, picture)) {
            std::fprintf(stderr, "window_preview: cannot write %s\n", output.c_str());
            return 1;
        }
        std::printf("wrote %s (%dx%d)\n", output.c_str(), picture.width, picture.height);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "window_preview: %s\n", error.what());
        return 1;
    }
}
