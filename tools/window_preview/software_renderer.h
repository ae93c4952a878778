// Draws Dear ImGui's draw data into a memory picture the way a GPU renderer back end does:
// indexed triangles with per-vertex colours, one texture (the font atlas) sampled bilinearly,
// straight-alpha blending (source alpha, one minus source alpha) and scissor rectangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgui.h"

namespace preview {

// An opaque RGB picture, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Image() = default;
    Image(int w, int h) : width(w), height(h), rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3) {}
    std::uint8_t* at(int x, int y) { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// RGBA texture that draw commands sample; the pixels stay owned by the caller (the font atlas).
struct Texture {
    int width = 0;
    int height = 0;
    const std::uint8_t* rgba = nullptr;
};

// Pixel rectangle, min inclusive, max exclusive.
struct PixelRect {
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Fills the picture with what stands for the game's frame: a sky-to-road gradient with stripes.
void paint_game_backdrop(Image& image);

// Rasterizes triangles (three indices each) clipped to `clip` and the picture. A pixel is covered
// when its centre lies inside; pixels on an edge shared by two triangles are drawn once.
// Indices at or beyond vertex_count are skipped with their triangle.
void draw_triangles(Image& image, const Texture& texture, const ImDrawVert* vertices, std::size_t vertex_count,
                    const ImDrawIdx* indices, unsigned index_count, PixelRect clip);

// Draws every command list of a frame. Every command samples `texture` (the overlay has no other).
void render_draw_data(Image& image, const Texture& texture, const ImDrawData& draw_data);

}  // namespace preview
