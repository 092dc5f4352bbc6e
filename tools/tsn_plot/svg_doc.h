// The SVG picture of a density image: the raster as an embedded PNG, a
// frame with ticks and labels on both axes, a title of two lines and a
// colour bar of the log scale of counts. Text is plain <text> elements, so
// the picture needs no font file.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plot/density.h"

namespace tsn::plot {

struct svg_labels {
    std::string title;     // first line, bold
    std::string subtitle;  // second line
    std::string x_label;   // under the horizontal axis, with its unit
    std::string y_label;   // beside the vertical axis, with its unit
};

std::string render_svg(const density_image& image, const svg_labels& labels);

// Tick values for an axis from lo to hi: multiples of 1, 2 or 5 times a
// power of ten, about `aim` of them, all inside [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int aim);

// Text with &, <, > and " as XML entities.
std::string xml_escape(std::string_view text);

// Bytes as base64 text (OpenSSL's encoder).
std::string base64(std::string_view bytes);

}  // namespace tsn::plot
