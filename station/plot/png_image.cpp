/*
 * Turns a picture of palette indices into PNG bytes with two libpng calls over one image
 * description: the first, given no buffer, yields only the size needed, and the second writes the
 * file into a string of that size.
 */
#include "plot/png_image.h"

#include <cstring>

#include <png.h>

namespace tsn::plot {

std::string encode_palette_png(const std::vector<std::uint8_t>& indices, std::uint32_t width, std::uint32_t height) {
    // Widening width first keeps the product from wrapping at 32 bits, where a wrong pixel count
    // could match.
    if (indices.size() != std::size_t{width} * height) throw png_error("PNG: picture size and pixel count differ");
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = PALETTE_SIZE;
    const auto& colours = palette();
    static_assert(sizeof(rgb) == 3, "the palette is passed to libpng as packed RGB bytes");
    const auto stride = static_cast<png_int_32>(width);

    png_alloc_size_t size = 0;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, indices.data(), stride, colours.data()) == 0) {
        const std::string message = image.message;
        png_image_free(&image);
        throw png_error("PNG: " + message);
    }
    std::string bytes(size, '\0');
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, indices.data(), stride, colours.data()) == 0) {
        const std::string message = image.message;
        png_image_free(&image);
        throw png_error("PNG: " + message);
    }
    // The second call sets size to the bytes it really wrote, so the string is cut to that.
    bytes.resize(size);
    return bytes;
}

}  // namespace tsn::plot
