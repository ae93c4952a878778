/*
 * Builds a complete PNG in memory and saves it in a separate step. encode_png puts a filter byte
 * before each row, wraps the result in a zlib stream and frames it as chunks. Two checksums
 * protect different layers: Adler-32 covers the unwrapped row data, CRC-32 covers each chunk's
 * type and content. A failed encode yields an empty buffer, which write_file would still write as
 * an empty file, so callers need to check between the two steps.
 */
#include "png_writer.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace preview {

namespace {

constexpr std::size_t max_stored_block = 65535;  // LEN is 16 bits

// Built once, on the first call. Entry n is what byte n contributes after its eight bits are
// shifted out, lowest bit first: 128 shifts down to 1 in seven steps, and the eighth turns it into
// 0xEDB88320.
const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    return table;
}

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The length field counts the data alone, whereas the CRC covers type and data but not the length.
// An empty IEND therefore takes 12 bytes: four of zero length, four of type and four of CRC.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& data) {
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    // An index rather than a pointer, because the inserts below may reallocate the buffer.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32_be(out, crc32(out.data() + type_at, 4 + data.size()));
}

// zlib stream of stored blocks: header, blocks of at most 65535 bytes, Adler-32 of the raw data.
std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out;
    // Each stored block costs five bytes of framing. The 16 leaves room for the last block's five,
    // the two header bytes and the four checksum bytes.
    out.reserve(raw.size() + raw.size() / max_stored_block * 5 + 16);
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x01);  // no dictionary, fastest; (0x78 << 8 | 0x01) is a multiple of 31
    std::size_t offset = 0;
    // The body runs at least once, so empty input still produces the final block a deflate stream
    // must end with. 70000 bytes give a block of 65535 and then a final one of 4465.
    do {
        const std::size_t length = std::min(max_stored_block, raw.size() - offset);
        const bool final_block = offset + length == raw.size();
        out.push_back(final_block ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        // The length goes low byte first, followed by its ones' complement: 4465 is 0x1171 and is
        // written as 71 11 8E EE.
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(~length));
        out.push_back(static_cast<std::uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                   raw.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    } while (offset < raw.size());
    // Unlike the block lengths, the zlib checksum is stored high byte first.
    put_u32_be(out, adler32(raw.data(), raw.size()));
    return out;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    const auto& table = crc_table();
    // The inversion here undoes the one at the return, so passing an earlier result continues that
    // sum. The default 0 becomes the all-ones start value.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t adler32(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t modulus = 65521;
    std::uint32_t a = 1, b = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Reducing at each step keeps both sums below 65521, so nothing overflows and each fits
        // its 16-bit half. A single byte 1 gives a = 2, b = 2 and the result 0x00020002.
        a = (a + data[i]) % modulus;
        b = (b + a) % modulus;
    }
    return (b << 16) | a;
}

std::vector<std::uint8_t> encode_png(int width, int height, int channels, const std::vector<std::uint8_t>& pixels) {
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return {};
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    // The row copies below rely on this exact match to stay inside `pixels`.
    if (pixels.size() != row_bytes * static_cast<std::size_t>(height)) return {};

    // Every row gets filter type 0 (None) in front of it.
    std::vector<std::uint8_t> raw;
    raw.reserve((row_bytes + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(row_bytes * static_cast<std::size_t>(y));
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(row_bytes));
    }

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put_u32_be(header, static_cast<std::uint32_t>(width));
    put_u32_be(header, static_cast<std::uint32_t>(height));
    header.push_back(8);                          // bits per channel
    header.push_back(channels == 4 ? 6 : 2);      // colour type: RGBA or RGB
    header.push_back(0);                          // deflate
    header.push_back(0);                          // adaptive filtering
    header.push_back(0);                          // no interlace
    // The order is fixed by the format: IHDR comes first and IEND last.
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    return png;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a write error that appears only then still reaches
    // the check below.
    file.close();
    return !file.fail();
}

}  // namespace preview
