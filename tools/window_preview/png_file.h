// PNG files through libpng's simplified interface, which keeps libpng's error jumps inside the
// library and reports failures as return values.
#pragma once

#include <string>

#include <png.h>

#include "image.h"

namespace preview {

// Owns what libpng allocates for one simplified read or write; freeing twice is harmless.
struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

// Writes the picture as an 8-bit RGB PNG. False (and no file left behind) when the pixel data
// does not fit the picture's size or the file cannot be written.
bool write_png(const std::string& path, const Image& picture);

}  // namespace preview
