// PNG files of palette pictures, made in memory with libpng's simplified
// interface (no setjmp, errors come back as text).
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "plot/colour_map.h"

namespace tsn::plot {

class png_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of a PNG file: width x height pixels, row by row from the top,
// each an index into palette(). Throws png_error.
std::string encode_palette_png(const std::vector<std::uint8_t>& indices, std::uint32_t width, std::uint32_t height);

}  // namespace tsn::plot
