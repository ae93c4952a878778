// The PNG writer: checksums against published values, and files read back by a strict decoder
// written here from the format rules (and by ImageMagick where it is installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "png_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::uint32_t read_u32_be(const Bytes& data, std::size_t at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not
    // fit a signed int. Reading through at() makes a truncated file throw instead of reading past
    // the end.
    return (std::uint32_t{data.at(at)} << 24) | (std::uint32_t{data.at(at + 1)} << 16) |
           (std::uint32_t{data.at(at + 2)} << 8) | std::uint32_t{data.at(at + 3)};
}

struct Decoded {
    int width = 0, height = 0, channels = 0, stored_blocks = 0;
    Bytes pixels;
};

// Accepts only what the writer is meant to produce (8-bit RGB/RGBA, stored deflate blocks,
// filter 0) and fails the test on any broken rule of the format.
Decoded decode_stored_png(const Bytes& png) {
    Decoded out;
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(png.size() > 8 && std::equal(signature.begin(), signature.end(), png.begin()));
    Bytes idat;
    std::vector<std::string> chunk_types;
    std::size_t at = 8;
    // Twelve bytes are the smallest chunk: length, type and CRC, four each, with no data. Fewer
    // bytes than that end the walk and are reported after it.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = read_u32_be(png, at);
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        EXPECT_LE(at + 12 + length, png.size()) << type;
        // EXPECT only records a failure and carries on, so the bound is tested again here before
        // the chunk's bytes are used.
        if (at + 12 + length > png.size()) return out;
        // The CRC covers type and data but not the length field. It is computed with the writer's
        // own function, so a wrong algorithm would agree with itself here; only the published
        // values in ChecksumsMatchPublishedValues can expose that.
        EXPECT_EQ(read_u32_be(png, at + 8 + length), preview::crc32(png.data() + at + 4, length + 4)) << type;
        chunk_types.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(length, 13u);
            out.width = static_cast<int>(read_u32_be(png, at + 8));
            out.height = static_cast<int>(read_u32_be(png, at + 12));
            EXPECT_EQ(png[at + 16], 8);  // bit depth
            // Colour type 6 is RGBA and 2 is RGB; any other leaves 0 channels, which stops the
            // decoding before the pixel stage.
            out.channels = png[at + 17] == 6 ? 4 : png[at + 17] == 2 ? 3 : 0;
            EXPECT_EQ(png[at + 18] | png[at + 19] | png[at + 20], 0);  // deflate, filters, no interlace
        } else if (type == "IDAT") {
            idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
        }
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
    EXPECT_EQ(chunk_types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Two bytes of zlib header and four of Adler-32 are the least the stream can hold.
    if (idat.size() < 6 || out.channels == 0) {
        ADD_FAILURE() << "no image data";
        return out;
    }

    EXPECT_EQ(idat[0] & 0x0F, 8);  // deflate
    // The two header bytes, read as one big-endian number, must be a multiple of 31: 0x78 0x01 is
    // 30721, or 31 * 991.
    EXPECT_EQ((idat[0] * 256 + idat[1]) % 31, 0);
    Bytes raw;
    std::size_t pos = 2;
    bool final_block = false;
    while (!final_block && pos + 5 <= idat.size()) {
        final_block = (idat[pos] & 1) != 0;
        EXPECT_EQ(idat[pos] >> 1, 0) << "only stored blocks expected";
        // Deflate stores these lengths low byte first, unlike the big-endian PNG fields. The
        // complement repeats the length with every bit flipped, so 5 pairs with 0xFFFA.
        const unsigned length = idat[pos + 1] | (idat[pos + 2] << 8);
        const unsigned complement = idat[pos + 3] | (idat[pos + 4] << 8);
        EXPECT_EQ(length ^ 0xFFFFu, complement);
        pos += 5;
        if (pos + length > idat.size()) break;
        raw.insert(raw.end(), idat.begin() + pos, idat.begin() + pos + length);
        pos += length;
        ++out.stored_blocks;
    }
    EXPECT_TRUE(final_block);
    EXPECT_EQ(pos + 4, idat.size());
    // The Adler-32 covers the unpacked bytes of all blocks together, row filter bytes included,
    // and is big-endian again.
    if (pos + 4 == idat.size()) EXPECT_EQ(read_u32_be(idat, pos), preview::adler32(raw.data(), raw.size()));

    const std::size_t row = static_cast<std::size_t>(out.width) * out.channels;
    // Each row carries one filter byte ahead of its pixels: 150 RGBA pixels take 601 bytes, and
    // 151 such rows take 90751.
    EXPECT_EQ(raw.size(), (row + 1) * out.height);
    // The second condition stops at the last complete row, so short data gives missing pixels
    // rather than a read past the end.
    for (int y = 0; y < out.height && (row + 1) * (y + 1) <= raw.size(); ++y) {
        EXPECT_EQ(raw[(row + 1) * y], 0) << "row filter";
        out.pixels.insert(out.pixels.end(), raw.begin() + (row + 1) * y + 1, raw.begin() + (row + 1) * (y + 1));
    }
    return out;
}

Bytes pattern(int width, int height, int channels) {
    Bytes pixels(static_cast<std::size_t>(width) * height * channels);
    // The values run 0, 221, 187 and so on, so neighbouring bytes differ and a shift by one byte
    // shows.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7919u) >> 3);
    return pixels;
}

TEST(PngWriter, ChecksumsMatchPublishedValues) {
    const Bytes digits = bytes_of("123456789");
    EXPECT_EQ(preview::crc32(digits.data(), digits.size()), 0xCBF43926u);
    EXPECT_EQ(preview::crc32(nullptr, 0), 0u);
    // A running CRC continues over split data.
    EXPECT_EQ(preview::crc32(digits.data() + 4, 5, preview::crc32(digits.data(), 4)), 0xCBF43926u);
    const Bytes word = bytes_of("Wikipedia");
    EXPECT_EQ(preview::adler32(word.data(), word.size()), 0x11E60398u);
    // Adler-32 starts its low sum at 1, so empty input gives 1 where the CRC gives 0.
    EXPECT_EQ(preview::adler32(nullptr, 0), 1u);
    const Bytes ones(100000, 0xFF);  // the sums wrap around the modulus many times
    // The low half can be checked by hand: 1 + 100000 * 255 = 25500001, which leaves 12332, or
    // 0x302C, modulo 65521.
    EXPECT_EQ(preview::adler32(ones.data(), ones.size()), 0x149A302Cu);
}

TEST(PngWriter, FilesDecodeToThePixelsGiven) {
    struct Case {
        int width, height, channels, blocks;
    };
    // 150x151 RGBA is 90751 bytes of rows: more than one stored block.
    for (const Case& c : {Case{1, 1, 3, 1}, Case{7, 3, 4, 1}, Case{150, 151, 4, 2}, Case{800, 600, 3, 22}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
        const Bytes pixels = pattern(c.width, c.height, c.channels);
        const Decoded decoded = decode_stored_png(preview::encode_png(c.width, c.height, c.channels, pixels));
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        EXPECT_EQ(decoded.channels, c.channels);
        // A stored block holds at most 65535 bytes. The 800x600 RGB rows take 2401 * 600 = 1440600
        // bytes, and 21 blocks would hold only 1376235, so 22 are needed.
        EXPECT_EQ(decoded.stored_blocks, c.blocks);
        EXPECT_TRUE(decoded.pixels == pixels);
    }
}

TEST(PngWriter, RefusesPixelDataThatDoesNotFitTheSize) {
    // These are 48 bytes, while the first two calls below need 60 and 64.
    const Bytes pixels = pattern(4, 4, 3);
    EXPECT_TRUE(preview::encode_png(4, 5, 3, pixels).empty());
    EXPECT_TRUE(preview::encode_png(4, 4, 4, pixels).empty());
    // Empty data does match a width of 0, so the size itself has to be refused.
    EXPECT_TRUE(preview::encode_png(0, 4, 3, {}).empty());
    // Here the data has exactly the 32 bytes that two channels need, so the refusal must come from
    // the channel count.
    EXPECT_TRUE(preview::encode_png(4, 4, 2, pattern(4, 4, 2)).empty());
}

TEST(PngWriter, ImageMagickReadsTheSamePixels) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick convert not installed";
    const std::string stem = ::testing::TempDir() + "png_writer_" + std::to_string(::getpid());
    const Bytes pixels = pattern(150, 151, 4);
    ASSERT_TRUE(preview::write_file(stem + ".png", preview::encode_png(150, 151, 4, pixels)));
    // The rgba: prefix and the depth of 8 make a file without a header, four bytes per pixel,
    // which can be compared directly with the input.
    const std::string command = "convert '" + stem + ".png' -depth 8 'rgba:" + stem + ".rgba' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream raw(stem + ".rgba", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
    // iterators also keep bytes that formatted reading would skip as white space.
    const Bytes read_back((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::remove((stem + ".png").c_str());
    std::remove((stem + ".rgba").c_str());
    EXPECT_TRUE(read_back == pixels);
}

}  // namespace
