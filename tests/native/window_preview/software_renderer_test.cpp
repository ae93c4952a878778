// The software rasterizer: exact coverage, scissoring, blending and texel addressing on
// hand-made triangles whose right answer is known pixel by pixel.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "software_renderer.h"

namespace {

using preview::Image;
using preview::PixelRect;
using preview::Texture;

const std::array<std::uint8_t, 4> white_texel = {255, 255, 255, 255};
const Texture white{1, 1, white_texel.data()};

ImDrawVert vertex(float x, float y, ImU32 colour, float u = 0.5f, float v = 0.5f) {
    ImDrawVert made;
    made.pos = ImVec2(x, y);
    made.uv = ImVec2(u, v);
    made.col = colour;
    return made;
}

// Two triangles sharing the diagonal, the way Dear ImGui builds every rectangle.
struct Quad {
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices = {0, 1, 2, 0, 2, 3};
    Quad(float x0, float y0, float x1, float y1, ImU32 colour, float u0 = 0.5f, float u1 = 0.5f)
        : vertices{vertex(x0, y0, colour, u0), vertex(x1, y0, colour, u1), vertex(x1, y1, colour, u1),
                   vertex(x0, y1, colour, u0)} {}
    void draw(Image& image, const Texture& texture, PixelRect clip) const {
        preview::draw_triangles(image, texture, vertices.data(), vertices.size(), indices.data(),
                                static_cast<unsigned>(indices.size()), clip);
    }
};

bool inside(int x, int y, const PixelRect& r) { return x >= r.min_x && x < r.max_x && y >= r.min_y && y < r.max_y; }

// Every pixel is `expected` inside `area` and black elsewhere.
void expect_only(const Image& image, const PixelRect& area, std::array<std::uint8_t, 3> expected) {
    int wrong = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.at(x, y);
            const std::array<std::uint8_t, 3> want = inside(x, y, area) ? expected : std::array<std::uint8_t, 3>{};
            if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2]) {
                if (++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << ","
                                               << int(p[2]);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(SoftwareRenderer, FillsRectanglesExactlyOnceAndKeepsToTheScissor) {
    struct Case {
        const char* name;
        PixelRect clip;
        PixelRect painted;
    };
    // Half-transparent red over black: 128 once, 192 where a pixel would be blended twice.
    const Quad quad(10, 10, 30, 20, IM_COL32(255, 0, 0, 128));
    for (const Case& c : {Case{"whole picture", {0, 0, 40, 30}, {10, 10, 30, 20}},
                          Case{"scissored", {15, 12, 25, 18}, {15, 12, 25, 18}},
                          Case{"scissor beyond the picture", {-50, 15, 500, 500}, {10, 15, 30, 20}},
                          Case{"scissor outside the quad", {0, 0, 10, 30}, {0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.name);
        Image image(40, 30);
        quad.draw(image, white, c.clip);
        expect_only(image, c.painted, {128, 0, 0});
    }
}

TEST(SoftwareRenderer, NeighbouringRectanglesShareNoPixelAndLeaveNoGap) {
    Image image(40, 30);
    const ImU32 colour = IM_COL32(0, 255, 0, 128);
    Quad(10.0f, 10.0f, 20.0f, 20.0f, colour).draw(image, white, {0, 0, 40, 30});
    Quad(20.0f, 10.0f, 30.0f, 20.0f, colour).draw(image, white, {0, 0, 40, 30});
    Quad(10.0f, 20.0f, 30.0f, 25.0f, colour).draw(image, white, {0, 0, 40, 30});
    expect_only(image, {10, 10, 30, 25}, {0, 128, 0});
}

TEST(SoftwareRenderer, BlendsOverTheBackdropAndModulatesByTheTexture) {
    // Two texels, red then half-transparent blue; a two-pixel quad spanning u 0..1 hits each
    // texel at its centre.
    const std::array<std::uint8_t, 8> texels = {255, 0, 0, 255, 0, 0, 255, 128};
    const Texture texture{2, 1, texels.data()};
    Image image(2, 1);
    for (int x = 0; x < 2; ++x) {
        image.at(x, 0)[0] = 100;
        image.at(x, 0)[1] = 100;
        image.at(x, 0)[2] = 100;
    }
    Quad(0, 0, 2, 1, IM_COL32(255, 255, 255, 255), 0.0f, 1.0f).draw(image, texture, {0, 0, 2, 1});
    const std::uint8_t* left = image.at(0, 0);
    const std::uint8_t* right = image.at(1, 0);
    EXPECT_EQ((std::array<int, 3>{left[0], left[1], left[2]}), (std::array<int, 3>{255, 0, 0}));
    // 128/255 of blue over grey 100: 255*a + 100*(1-a) for blue, 100*(1-a) for red and green.
    EXPECT_EQ((std::array<int, 3>{right[0], right[1], right[2]}), (std::array<int, 3>{50, 50, 178}));
}

TEST(SoftwareRenderer, SkipsTrianglesWithIndicesBeyondTheVertices) {
    Image image(40, 30);
    Quad quad(10, 10, 30, 20, IM_COL32(255, 0, 0, 128));
    quad.indices = {0, 1, 7, 0, 2, 3};  // the first triangle points past the four vertices
    quad.draw(image, white, {0, 0, 40, 30});
    int painted = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) painted += image.at(x, y)[0] != 0 ? 1 : 0;
    EXPECT_GT(painted, 0);
    EXPECT_LT(painted, 200);  // only the lower-left half of the 20x10 quad
}

}  // namespace
