#include "synthetic_block.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tsn::sim {

measure_block synthetic_block(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    measure_block b;
    auto& s = b.summary;
    s[sv::Vdd3V3] = 3.1 + 0.2 * unit(rng);  // battery voltage
    for (std::size_t i = sv::AccAveX; i <= sv::VelRmsT; ++i) s[i] = (unit(rng) - 0.5) * 20.0;
    s[sv::IIR_K1] = 0.99843;
    s[sv::IIR_K2] = 0.99686;
    for (std::size_t i = sv::IIRiniX0; i <= sv::IIRiniZV; ++i) s[i] = std::round((unit(rng) - 0.5) * 200.0);
    s[sv::ODR] = 3200.0;
    s[sv::ACT_STIME] = 1'500'000.0 + 1000.0 * unit(rng);  // active time, microseconds
    for (std::size_t i = sv::AccRPkXP; i <= sv::AccRPkZN; ++i) s[i] = std::round((unit(rng) - 0.5) * 800.0);
    s[sv::AP_RSSI] = -40.0 - 30.0 * unit(rng);
    s[sv::Dev_Tmp] = 21.5 + 5.0 * unit(rng);
    s[sv::Versions] = 3.0;
    const double fx = 50.0 + 30.0 * unit(rng);
    b.words.resize(SAMPLE_COUNT);
    for (std::size_t i = 0; i < b.words.size(); ++i) {
        const double t = static_cast<double>(i) / s[sv::ODR];
        auto axis = [&](double amp, double phase, double offset) {
            const double v = offset + amp * std::sin(2 * std::numbers::pi * fx * t + phase) +
                             noise(rng);
            return static_cast<int>(std::lround(std::clamp(v, -512.0, 511.0)));
        };
        const unsigned shift = (i % 997 == 0) ? 2U : 0U;  // an occasional coarse sample
        int x = axis(120.0, 0.0, 3.0), y = axis(80.0, 1.0, -2.0), z = axis(200.0, 2.0, 250.0);
        if (shift != 0) {
            x &= ~3;
            y &= ~3;
            z &= ~3;
        }
        b.words[i] = pack_word(x, y, z, shift);
    }
    return b;
}

}  // namespace tsn::sim
