/*
 * Adds traces to one grid of counts: the constructor fixes the grid's size and ranges, and each
 * add_trace call hands the same grid and span scratch to plot(), so the counts build up from trace
 * to trace.
 */
#include "plot/density.h"

#include <algorithm>
#include <cmath>

namespace tsn::plot {

density_image::density_image(std::uint32_t width, std::uint32_t height, value_range x, value_range y)
    : width_(width), height_(height), x_(x), y_(y), counts_(std::size_t{width} * height, 0u), spans_(width) {}

void density_image::add_trace(const float* samples, std::size_t n, double rate) {
    if (n < 2) return;  // a single sample draws no line
    values_.assign(samples, samples + n);
    const double x_range[2] = {x_.lo, x_.hi};
    const double y_range[2] = {y_.lo, y_.hi};
    // The first sample lies at 0 s, so 101 samples at 100 per second end at 1 s, not 1.01 s.
    const double sample_range[2] = {0.0, static_cast<double>(n - 1) / rate};
    ::plot(counts_.data(), width_, height_, spans_.data(), x_range, y_range, values_.data(),
         static_cast<std::uint32_t>(n), sample_range);
    samples_drawn_ += n;
}

std::uint32_t density_image::max_count() const {
    return counts_.empty() ? 0u : *std::max_element(counts_.begin(), counts_.end());
}

value_range auto_range(double lo, double hi) {
    // Written as a negation so that NaN, which fails every ordered comparison, lands here too.
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) return {-1.0, 1.0};
    if (lo == hi) return {lo - 1.0, hi + 1.0};
    const double margin = 0.05 * (hi - lo);
    return {lo - margin, hi + margin};
}

}  // namespace tsn::plot
