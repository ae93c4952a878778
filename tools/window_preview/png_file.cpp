/*
 * Checks that an Image's dimensions and pixel buffer agree, then hands it to libpng, with PngImage
 * releasing libpng's data on each way out.
 */
#include "png_file.h"

namespace preview {

bool write_png(const std::string& path, const Image& picture) {
    if (picture.width < 1 || picture.height < 1) return false;
    const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 3;
    // libpng receives a bare pointer without a length, so a short buffer would be read past its
    // end.
    if (picture.rgb.size() != row_bytes * static_cast<std::size_t>(picture.height)) return false;
    PngImage png;
    png.image.width = static_cast<png_uint_32>(picture.width);
    png.image.height = static_cast<png_uint_32>(picture.height);
    png.image.format = PNG_FORMAT_RGB;
    // On failure libpng removes the partly written file itself.
    return png_image_write_to_file(&png.image, path.c_str(), 0, picture.rgb.data(),
                                   static_cast<png_int_32>(row_bytes), nullptr) != 0;
}

}  // namespace preview
