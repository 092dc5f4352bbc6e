/*
 * Turns summary doubles and sample words into bytes, low byte first, and makes seeded blocks to
 * feed that step. synthetic_block fills the summary before the samples because sample times divide
 * by the rate in s[41], then encodes each sample through pack_word. One generator supplies the
 * random draws in sequence, so adding or moving a draw changes the values after it for a given
 * seed.
 */
#include "block_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <random>

namespace tsn::testing {

std::vector<std::uint8_t> pack_block(const block_spec& spec) {
    std::vector<std::uint8_t> out;
    // The 56 doubles take 448 bytes, so the words start at byte 448.
    out.reserve(448 + 4 * spec.words.size());
    for (const double v : spec.summary) {
        const auto u = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    for (const std::uint32_t w : spec.words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return out;
}

std::uint32_t pack_word(int x, int y, int z, unsigned shift) {
    auto field = [shift](int v) {
        // The mask keeps a negative count's sign bits out of the neighbouring fields: -8 with
        // shift 2 becomes -2, stored as 0x3FE.
        return static_cast<std::uint32_t>(v >> shift) & 0x3FFU;
    };
    return field(x) | (field(y) << 10) | (field(z) << 20) | (shift << 30);
}

block_spec synthetic_block(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    block_spec b;
    auto& s = b.summary;
    s[0] = 3.1 + 0.2 * unit(rng);  // battery voltage
    for (std::size_t i = 1; i < 27; ++i) s[i] = (unit(rng) - 0.5) * 20.0;
    s[27] = 0.99843;    // IIR_K1
    s[28] = 0.99686;    // IIR_K2
    for (std::size_t i = 29; i < 41; ++i) s[i] = std::round((unit(rng) - 0.5) * 200.0);
    s[41] = 3200.0;                             // ODR
    s[42] = 1'500'000.0 + 1000.0 * unit(rng);  // active time, microseconds
    for (std::size_t i = 43; i < 49; ++i) s[i] = std::round((unit(rng) - 0.5) * 800.0);
    s[49] = -40.0 - 30.0 * unit(rng);  // RSSI
    s[50] = 21.5 + 5.0 * unit(rng);    // temperature
    s[51] = 3.0;                       // versions
    const double fx = 50.0 + 30.0 * unit(rng);
    b.words.resize(32000);
    for (std::size_t i = 0; i < b.words.size(); ++i) {
        const double t = static_cast<double>(i) / s[41];
        auto axis = [&](double amp, double phase, double offset) {
            const double v = offset + amp * std::sin(2 * std::numbers::pi * fx * t + phase) +
                             noise(rng);
            // Clamped because a value outside the signed 10-bit range would wrap in pack_word.
            return static_cast<int>(std::lround(std::clamp(v, -512.0, 511.0)));
        };
        const unsigned shift = (i % 997 == 0) ? 2U : 0U;  // an occasional coarse sample
        int x = axis(120.0, 0.0, 3.0), y = axis(80.0, 1.0, -2.0), z = axis(200.0, 2.0, 250.0);
        if (shift != 0) {
            // Clearing the low two bits rounds down, for negatives too (-5 becomes -8), so
            // pack_word's shift by 2 loses nothing.
            x &= ~3;
            y &= ~3;
            z &= ~3;
        }
        b.words[i] = pack_word(x, y, z, shift);
    }
    return b;
}

}  // namespace tsn::testing
