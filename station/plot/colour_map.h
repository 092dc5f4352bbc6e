// Hit counts to colours: the count of a cell on a log scale, from 1 (the
// darkest colour) to the image's largest count (the brightest), through
// viridis, a colour map whose lightness rises evenly and which stays
// readable in grey and for the common colour-vision deficiencies. Empty
// cells are white.
//
// The picture is kept as indices into a palette of 256 colours: entry 0 is
// the background, entries 1 to 255 are viridis from dark to bright. That is
// what a PNG with a palette stores, and it keeps the files small.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tsn::plot {

struct rgb {
    std::uint8_t r, g, b;
};

inline constexpr int PALETTE_SIZE = 256;

// Entry 0 white, then viridis.
const std::array<rgb, PALETTE_SIZE>& palette();

// The palette entry of a count when the largest count is max_count: 0 for
// 0, 1 for a count of 1, 255 for max_count, log-linear in between.
std::uint8_t palette_index(std::uint32_t count, std::uint32_t max_count);

// Where a count lies on the colour scale, 0 (count 1) to 1 (max_count).
double scale_position(double count, std::uint32_t max_count);

// palette_index of every cell.
std::vector<std::uint8_t> palette_indices(const std::vector<std::uint32_t>& counts, std::uint32_t max_count);

}  // namespace tsn::plot
