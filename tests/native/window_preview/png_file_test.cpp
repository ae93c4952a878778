// PNG files written by the preview must read back through libpng's reader as 8-bit RGB with the
// picture's size and every pixel unchanged, and bad input must leave no file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "png_file.h"

namespace {

using preview::Image;

// Every byte depends on x, y and the channel, so swapped rows, columns or channels show.
Image pattern(int width, int height) {
    Image picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                picture.at(x, y)[c] = static_cast<std::uint8_t>(x * 7 + y * 13 + c * 101 + x * y);
    return picture;
}

// The process id keeps test runs that share a temporary folder apart; the name keeps the files of
// one run apart.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "png_file_" + std::to_string(::getpid()) + "_" + name + ".png";
}

bool file_exists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) std::fclose(file);
    return file != nullptr;
}

struct ReadBack {
    png_uint_32 stored_format = 0;
    Image picture;
};

std::optional<ReadBack> read_png(const std::string& path) {
    preview::PngImage png;
    if (png_image_begin_read_from_file(&png.image, path.c_str()) == 0) return std::nullopt;
    ReadBack read;
    read.stored_format = png.image.format;
    // Until this line the field holds the format found in the file; from here on it tells libpng
    // which format to deliver. It must be saved first, or a file stored with alpha would pass as
    // RGB after conversion.
    png.image.format = PNG_FORMAT_RGB;
    read.picture = Image(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
    // A row stride of 0 means rows packed without gaps, which is how the picture stores them.
    if (png_image_finish_read(&png.image, nullptr, read.picture.rgb.data(), 0, nullptr) == 0) return std::nullopt;
    return read;
}

TEST(PngFile, PicturesReadBackWithTheirSizeAndPixels) {
    struct Case {
        int width, height;
    };
    for (const Case& c : {Case{1, 1}, Case{7, 3}, Case{3, 257}, Case{800, 600}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Image written = pattern(c.width, c.height);
        const std::string path = temp_path(std::to_string(c.width) + "x" + std::to_string(c.height));
        ASSERT_TRUE(preview::write_png(path, written));
        const std::optional<ReadBack> read = read_png(path);
        // The pixels are already in memory, so the file goes before any assertion can end the
        // test.
        std::remove(path.c_str());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->stored_format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
        EXPECT_EQ(read->picture.width, c.width);
        EXPECT_EQ(read->picture.height, c.height);
        EXPECT_TRUE(read->picture.rgb == written.rgb);
    }
}

TEST(PngFile, RefusesPicturesThatDoNotFitTheirSizeAndUnwritablePlaces) {
    Image short_data = pattern(4, 4);
    // This leaves 47 bytes where 4 x 4 RGB pixels need 48.
    short_data.rgb.pop_back();
    Image no_width = pattern(4, 4);
    no_width.width = 0;
    struct Case {
        const char* name;
        Image picture;
        std::string path;
    };
    // The last picture is valid, so its refusal can only come from the path, whose parent folder
    // is never created.
    const Case cases[] = {
        {"pixel data short of the size", short_data, temp_path("short")},
        {"no width", no_width, temp_path("empty")},
        {"missing folder", pattern(4, 4), temp_path("missing") + ".d/picture.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(preview::write_png(c.path, c.picture));
        EXPECT_FALSE(file_exists(c.path));
    }
}

}  // namespace
