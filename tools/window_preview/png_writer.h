// A small PNG writer without dependencies: 8-bit RGB or RGBA, no interlace, the image data in
// stored (uncompressed) deflate blocks. Readers of every kind accept such files; the price is
// size, which does not matter for preview pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace preview {

// CRC-32 as PNG chunks use it (reflected, polynomial 0xEDB88320); `crc` continues a running value.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);
// Adler-32 as the zlib stream inside a PNG uses it.
std::uint32_t adler32(const std::uint8_t* data, std::size_t size);

// Encodes width x height pixels of `channels` bytes (3: RGB, 4: RGBA), rows top to bottom.
// Returns an empty buffer when the sizes do not fit the pixel data.
std::vector<std::uint8_t> encode_png(int width, int height, int channels, const std::vector<std::uint8_t>& pixels);

// Writes the bytes to path; false when the file cannot be written completely.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace preview
