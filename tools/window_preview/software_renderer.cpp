/*
 * Rasterizes Dear ImGui draw data into an Image on the CPU. render_draw_data moves vertices and
 * clip rectangles into picture pixels and walks the commands in order; draw_triangles limits the
 * clip to the image and drops triangles with bad indices; draw_triangle then tests pixel centres,
 * samples the texture and blends. Later triangles are painted over earlier ones, so the order must
 * be kept. paint_game_backdrop overwrites the entire image and therefore belongs before the
 * overlay. Pixel access depends on the clip limits set in draw_triangles.
 */
#include "software_renderer.h"

#include <algorithm>
#include <cmath>

namespace preview {

namespace {

struct Rgba {
    float r, g, b, a;
};

// The shifts come from Dear ImGui's own macros, so the channel order follows its configuration.
// Colour is not premultiplied by alpha; blend does that multiplication.
Rgba unpack(ImU32 colour) {
    constexpr float scale = 1.0f / 255.0f;
    return {static_cast<float>((colour >> IM_COL32_R_SHIFT) & 0xFF) * scale,
            static_cast<float>((colour >> IM_COL32_G_SHIFT) & 0xFF) * scale,
            static_cast<float>((colour >> IM_COL32_B_SHIFT) & 0xFF) * scale,
            static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) * scale};
}

// Bilinear, clamped at the borders, texel centres at (i + 0.5) / size like Direct3D 9 and GL.
Rgba sample(const Texture& texture, float u, float v) {
    // Without a texture the result is opaque white, the neutral factor, so triangles show their
    // vertex colours unchanged.
    if (texture.rgba == nullptr || texture.width <= 0 || texture.height <= 0) return {1, 1, 1, 1};
    // The half texel shift puts whole numbers on texel centres. With a width of 4, u = 0.125 gives
    // x = 0 and takes texel 0 alone, while u = 0.25 gives 0.5 and mixes texels 0 and 1 equally.
    const float x = u * static_cast<float>(texture.width) - 0.5f;
    const float y = v * static_cast<float>(texture.height) - 0.5f;
    const float x_floor = std::floor(x), y_floor = std::floor(y);
    const float fx = x - x_floor, fy = y - y_floor;
    // Neighbours may fall outside the texture: u = 0 gives x = -0.5 and asks for columns -1 and 0,
    // which both become column 0.
    auto texel = [&](int tx, int ty) {
        tx = std::clamp(tx, 0, texture.width - 1);
        ty = std::clamp(ty, 0, texture.height - 1);
        const std::uint8_t* p = texture.rgba + (static_cast<std::size_t>(ty) * texture.width + tx) * 4;
        return Rgba{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    };
    const int x0 = static_cast<int>(x_floor), y0 = static_cast<int>(y_floor);
    const Rgba t00 = texel(x0, y0), t10 = texel(x0 + 1, y0), t01 = texel(x0, y0 + 1), t11 = texel(x0 + 1, y0 + 1);
    auto mix = [&](float a00, float a10, float a01, float a11) {
        return (a00 * (1 - fx) + a10 * fx) * (1 - fy) + (a01 * (1 - fx) + a11 * fx) * fy;
    };
    return {mix(t00.r, t10.r, t01.r, t11.r), mix(t00.g, t10.g, t01.g, t11.g), mix(t00.b, t10.b, t01.b, t11.b),
            mix(t00.a, t10.a, t01.a, t11.a)};
}

// Twice the signed area of the triangle a, b, p, and zero when p lies on the line through a and b.
// For a = (0, 0), b = (4, 0), p = (0, 4) it is 16, so clockwise on screen is positive.
double edge(const ImVec2& a, const ImVec2& b, double px, double py) {
    return (static_cast<double>(b.x) - a.x) * (py - a.y) - (static_cast<double>(b.y) - a.y) * (px - a.x);
}

// Top-left rule for triangles with positive edge(v0, v1, v2) in y-down screen space: a pixel centre
// exactly on an edge belongs to the triangle only on a top edge (horizontal, running right) or a
// left edge (running up).
bool owns_boundary(const ImVec2& a, const ImVec2& b) {
    // Neighbouring triangles with the same winding run along a shared edge in opposite directions,
    // and exactly one direction passes this test. Otherwise pixels on the seam would be blended
    // twice or left out.
    const float dx = b.x - a.x, dy = b.y - a.y;
    return (dy == 0.0f && dx > 0.0f) || dy < 0.0f;
}

bool covers(double weight, bool owns) { return weight > 0.0 || (weight == 0.0 && owns); }

// Ordinary "source over" blending, rounded to nearest. Destination 100 under source 1.0 at alpha
// 0.5 gives 127.5 + 50 = 177.5, stored as 178. The clamp keeps the conversion to a byte from
// wrapping.
std::uint8_t blend(std::uint8_t destination, float source, float alpha) {
    const float value = source * alpha * 255.0f + static_cast<float>(destination) * (1.0f - alpha);
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

void draw_triangle(Image& image, const Texture& texture, const ImDrawVert& first, const ImDrawVert* second,
                   const ImDrawVert* third, const PixelRect& clip) {
    double area = edge(first.pos, second->pos, third->pos.x, third->pos.y);
    // A degenerate triangle covers nothing, and its area would be a zero divisor below.
    if (area == 0.0) return;
    if (area < 0.0) {
        // Both windings are drawn. Swapping two vertices makes the area positive, as the coverage
        // test and the boundary rule require; position, colour and texture coordinates move
        // together.
        std::swap(second, third);
        area = -area;
    }
    const ImDrawVert& v0 = first;
    const ImDrawVert& v1 = *second;
    const ImDrawVert& v2 = *third;

    const float lowest_x = std::min({v0.pos.x, v1.pos.x, v2.pos.x});
    const float highest_x = std::max({v0.pos.x, v1.pos.x, v2.pos.x});
    const float lowest_y = std::min({v0.pos.y, v1.pos.y, v2.pos.y});
    const float highest_y = std::max({v0.pos.y, v1.pos.y, v2.pos.y});
    // The box is half open: the maxima are excluded. A triangle from x = 2.3 to 5.6 visits columns
    // 2 to 5, cut further by the clip.
    const int min_x = std::max(clip.min_x, static_cast<int>(std::floor(lowest_x)));
    const int max_x = std::min(clip.max_x, static_cast<int>(std::ceil(highest_x)));
    const int min_y = std::max(clip.min_y, static_cast<int>(std::floor(lowest_y)));
    const int max_y = std::min(clip.max_y, static_cast<int>(std::ceil(highest_y)));
    if (min_x >= max_x || min_y >= max_y) return;

    const bool owns0 = owns_boundary(v1.pos, v2.pos);  // edge opposite v0
    const bool owns1 = owns_boundary(v2.pos, v0.pos);
    const bool owns2 = owns_boundary(v0.pos, v1.pos);
    const Rgba c0 = unpack(v0.col), c1 = unpack(v1.col), c2 = unpack(v2.col);

    for (int y = min_y; y < max_y; ++y) {
        const double py = y + 0.5;
        for (int x = min_x; x < max_x; ++x) {
            const double px = x + 0.5;
            // Each weight comes from the edge opposite its vertex, so it equals `area` at that
            // vertex and falls to zero on the edge.
            const double w0 = edge(v1.pos, v2.pos, px, py);
            const double w1 = edge(v2.pos, v0.pos, px, py);
            const double w2 = edge(v0.pos, v1.pos, px, py);
            if (!covers(w0, owns0) || !covers(w1, owns1) || !covers(w2, owns2)) continue;
            const float l0 = static_cast<float>(w0 / area), l1 = static_cast<float>(w1 / area);
            // Taking the remainder makes the three shares add up to one, apart from float
            // rounding, so a uniform colour stays uniform across the triangle.
            const float l2 = 1.0f - l0 - l1;
            const Rgba texel = sample(texture, l0 * v0.uv.x + l1 * v1.uv.x + l2 * v2.uv.x,
                                      l0 * v0.uv.y + l1 * v1.uv.y + l2 * v2.uv.y);
            // Vertex alpha and texture alpha multiply, which is how a glyph's texture shapes text
            // drawn in a plain colour.
            const float alpha = (l0 * c0.a + l1 * c1.a + l2 * c2.a) * texel.a;
            if (alpha <= 0.0f) continue;
            std::uint8_t* pixel = image.at(x, y);
            pixel[0] = blend(pixel[0], (l0 * c0.r + l1 * c1.r + l2 * c2.r) * texel.r, alpha);
            pixel[1] = blend(pixel[1], (l0 * c0.g + l1 * c1.g + l2 * c2.g) * texel.g, alpha);
            pixel[2] = blend(pixel[2], (l0 * c0.b + l1 * c1.b + l2 * c2.b) * texel.b, alpha);
        }
    }
}

}  // namespace

void paint_game_backdrop(Image& image) {
    // Integer arithmetic: a height of 600 puts the horizon at row 330. A height of 1 gives 0, so
    // the sky branch and its division by the horizon are not reached.
    const int horizon = image.height * 11 / 20;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            std::uint8_t* pixel = image.at(x, y);
            if (y < horizon) {
                // Evening sky: orange near the horizon, blue above.
                const float t = static_cast<float>(y) / static_cast<float>(horizon);
                // `t` starts at 0 in the top row and stays below 1, so the colour moves from (60,
                // 90, 170) towards (250, 150, 60) and each channel fits a byte.
                pixel[0] = static_cast<std::uint8_t>(60 + 190 * t);
                pixel[1] = static_cast<std::uint8_t>(90 + 60 * t);
                pixel[2] = static_cast<std::uint8_t>(170 - 110 * t);
            } else {
                // Road with diagonal lane stripes.
                const bool stripe = ((x + 2 * (y - horizon)) / 24) % 5 == 0;
                // Stripes are 24 pixels wide and repeat every 120, moving two pixels left per row.
                // At the horizon they cover x = 0 to 23 and 120 to 143; ten rows lower, 0 to 3 and
                // 100 to 123.
                pixel[0] = stripe ? 220 : 70;
                pixel[1] = stripe ? 210 : 72;
                pixel[2] = stripe ? 120 : 78;
            }
        }
    }
}

void draw_triangles(Image& image, const Texture& texture, const ImDrawVert* vertices, std::size_t vertex_count,
                    const ImDrawIdx* indices, unsigned index_count, PixelRect clip) {
    // `clip` is a copy, so the caller's rectangle is unchanged. Limiting it here keeps each later
    // pixel access inside the image.
    clip.min_x = std::max(clip.min_x, 0);
    clip.min_y = std::max(clip.min_y, 0);
    clip.max_x = std::min(clip.max_x, image.width);
    clip.max_y = std::min(clip.max_y, image.height);
    if (clip.min_x >= clip.max_x || clip.min_y >= clip.max_y) return;
    // One or two leftover indices at the end form no triangle and are ignored.
    for (unsigned i = 0; i + 2 < index_count; i += 3) {
        // A bad index costs only its own triangle; the others are still drawn.
        if (indices[i] >= vertex_count || indices[i + 1] >= vertex_count || indices[i + 2] >= vertex_count) continue;
        draw_triangle(image, texture, vertices[indices[i]], &vertices[indices[i + 1]], &vertices[indices[i + 2]],
                      clip);
    }
}

void render_draw_data(Image& image, const Texture& texture, const ImDrawData& draw_data) {
    const ImVec2 origin = draw_data.DisplayPos;
    const ImVec2 scale = draw_data.FramebufferScale;
    for (int list = 0; list < draw_data.CmdListsCount; ++list) {
        const ImDrawList& commands = *draw_data.CmdLists[list];
        // Into picture space: the overlay's display origin is (0, 0) at scale 1, so this is a
        // plain copy in practice.
        std::vector<ImDrawVert> placed(commands.VtxBuffer.begin(), commands.VtxBuffer.end());
        // The draw data is const, so positions are changed in a copy made per list. Clip
        // rectangles need the same shift and scale below, or they would no longer line up with the
        // vertices.
        for (ImDrawVert& vertex : placed) {
            vertex.pos.x = (vertex.pos.x - origin.x) * scale.x;
            vertex.pos.y = (vertex.pos.y - origin.y) * scale.y;
        }
        for (const ImDrawCmd& command : commands.CmdBuffer) {
            if (command.UserCallback != nullptr) {
                // ImDrawCallback_ResetRenderState is a marker value, not a callable function, and
                // there is no render state here to reset. Other callbacks run in their place in
                // the command order.
                if (command.UserCallback != ImDrawCallback_ResetRenderState) command.UserCallback(&commands, &command);
                continue;
            }
            if (command.VtxOffset > placed.size() ||
                command.IdxOffset + command.ElemCount > static_cast<unsigned>(commands.IdxBuffer.Size)) {
                continue;
            }
            // Scissor rectangles are whole pixels, truncated like the Direct3D 9 back end does.
            const PixelRect clip{static_cast<int>((command.ClipRect.x - origin.x) * scale.x),
                                 static_cast<int>((command.ClipRect.y - origin.y) * scale.y),
                                 static_cast<int>((command.ClipRect.z - origin.x) * scale.x),
                                 static_cast<int>((command.ClipRect.w - origin.y) * scale.y)};
            // Indices count from the command's vertex offset, so both the pointer and the
            // remaining vertex count are adjusted by it. Each command samples the one texture
            // passed in, whatever texture it names itself.
            draw_triangles(image, texture, placed.data() + command.VtxOffset, placed.size() - command.VtxOffset,
                           commands.IdxBuffer.Data + command.IdxOffset,
                           command.ElemCount, clip);
        }
    }
}

}  // namespace preview
