// The hit-count image of many traces, drawn with densgrid's plot(): every
// column of every file is one trace over time, and each cell counts the
// traces that crossed it. This side owns the image and the span scratch.
//
// Not thread-safe: one density_image per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "densgrid.h"

namespace tsn::plot {

struct value_range {
    double lo = 0.0;
    double hi = 0.0;
};

class density_image {
public:
    // x: seconds shown from column 0 to column width-1; y: values shown
    // from the bottom row to the top row.
    density_image(std::uint32_t width, std::uint32_t height, value_range x, value_range y);

    // Draws one trace of n samples taken `rate` times a second, the first at
    // 0 s. Samples are widened to double in a scratch buffer kept between calls.
    void add_trace(const float* samples, std::size_t n, double rate);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    value_range x() const { return x_; }
    value_range y() const { return y_; }
    // Row by row, row 0 at the top (the largest value).
    const std::vector<std::uint32_t>& counts() const { return counts_; }
    std::uint32_t max_count() const;
    std::uint64_t samples_drawn() const { return samples_drawn_; }

private:
    std::uint32_t width_;
    std::uint32_t height_;
    value_range x_;
    value_range y_;
    std::vector<std::uint32_t> counts_;
    std::vector<densgrid_span> spans_;
    std::vector<double> values_;
    std::uint64_t samples_drawn_ = 0;
};

// A value range holding every finite value of the traces with a margin of
// 5 % of its height on each side; (-1, 1) around the value when all are
// equal, (-1, 1) when there is no finite value.
value_range auto_range(double lo, double hi);

}  // namespace tsn::plot
