// An opaque RGB picture, rows top to bottom: what the preview draws and what its PNG file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace preview {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Image() = default;
    Image(int w, int h) : width(w), height(h), rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3) {}
    std::uint8_t* at(int x, int y) { return &rgb.at((static_cast<std::size_t>(y) * width + x) * 3); }
    const std::uint8_t* at(int x, int y) const { return &rgb.at((static_cast<std::size_t>(y) * width + x) * 3); }
};

}  // namespace preview
