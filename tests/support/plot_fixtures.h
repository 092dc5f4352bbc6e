// Fixtures of the density picture's tests: full CSV data files whose three
// axes carry values of the test's choosing, and PNG pictures decoded to
// their size and their pixels as RGB, whatever palette the file carries (a
// file that does not decode fails the test that reads it).
#pragma once

#include <gtest/gtest.h>

#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tsn::plot {

struct decoded_png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, row by row

    bool white(std::uint32_t row, std::uint32_t col) const {
        const std::size_t i = 3 * (std::size_t{row} * width + col);
        return rgb[i] == 255 && rgb[i + 1] == 255 && rgb[i + 2] == 255;
    }
    std::array<int, 3> colour(std::uint32_t row, std::uint32_t col) const {
        const std::size_t i = 3 * (std::size_t{row} * width + col);
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

inline decoded_png decode_png(const std::string& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    decoded_png out;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return out;
    }
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "PNG does not decode: " << image.message;
    }
    return out;
}

// The text of a full CSV data file as the station stores it (short header
// values), n samples at odr a second: sample i has the acceleration
// xyz(i) on the three axes, raw and high-pass filtered alike, their
// magnitude, and ten times each as velocity.
inline std::string axes_csv(const std::string& stamp, double odr, std::size_t n,
                            const std::function<std::array<double, 3>(std::size_t)>& xyz) {
    std::string t = "\xEF\xBB\xBFIdent,A01\nTag,north\nFileName," + stamp + ".csv\n";
    char buf[320];
    std::snprintf(buf, sizeof buf, "ODR,%.0f\nN_Samples,%zu\nEND_Summary,0\n", odr, n);
    t += buf;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [x, y, z] = xyz(i);
        const double m = std::sqrt(x * x + y * y + z * z);
        std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n", x, y, z, x, y, z, m,
                      10 * x, 10 * y, 10 * z, 10 * m);
        t += buf;
    }
    return t;
}

}  // namespace tsn::plot
