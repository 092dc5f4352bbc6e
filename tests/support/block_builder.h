// Measurement blocks for tests and benchmarks: summary values and sample words
// packed little-endian exactly as a node sends them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tsn::testing {

struct block_spec {
    std::array<double, 56> summary{};
    std::vector<std::uint32_t> words;
};

// Packs summary values and words into block bytes.
std::vector<std::uint8_t> pack_block(const block_spec& spec);

// Packs three counts (multiples of 2^shift, within the 10-bit field range
// after dividing by 2^shift) into one sample word.
std::uint32_t pack_word(int x, int y, int z, unsigned shift);

// A plausible recording: three axes of vibration with noise, 32000 samples,
// filter coefficients and initial states as a node would send them.
block_spec synthetic_block(std::uint32_t seed);

}  // namespace tsn::testing
