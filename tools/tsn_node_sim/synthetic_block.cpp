#include "synthetic_block.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tsn::sim {

namespace {

// The sensor: 0.004 g per count, g taken as 9.8 m/s^2.
constexpr double ACC_PER_COUNT = 9.8 * 0.004;  // m/s^2 per count
constexpr double COUNTS_PER_G = 250.0;
// Samples the node's filters run before the recording starts, so that the
// states it reports are settled (the filters' time constant is about 320
// samples).
constexpr std::size_t PREROLL = 8192;
constexpr double NOISE_COUNTS = 1.2;

// One high-pass stage of the node: the sample minus the moving average of
// the samples before it. The products and the sum are rounded one by one,
// as the station's conversion does them.
struct high_pass {
    double a, b, s;
    double step(double v) {
        const double out = v - s;
        const double in = a * v;
        const double st = b * s;
        s = in + st;
        return out;
    }
};

// The leaky velocity integrator: a is the sample step in milliseconds, so
// m/s^2 become mm/s.
struct integrator {
    double a, b, s;
    double step(double x) {
        const double in = a * x;
        const double st = b * s;
        s = in + st;
        return s;
    }
};

struct axis_chain {
    high_pass h[3];
    integrator v;
};

// A tone of the machine on one axis: its frequency and its amplitude in counts.
struct tone {
    double hz;
    double counts;
    double phase;
};

// Peak velocity in mm/s of a tone at f Hz as acceleration counts.
double counts_of_velocity(double mm_s, double hz) {
    return mm_s * 0.001 * 2.0 * std::numbers::pi * hz / ACC_PER_COUNT;
}

struct running_stats {
    double sum = 0.0, sum_sq = 0.0, lo = 0.0, hi = 0.0;
    bool any = false;
    void add(double v) {
        sum += v;
        sum_sq += v * v;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
};

// Per axis: running speed, its second harmonic and a bearing tone that
// grows faster than the rest as the machine wears; X and Y radial, Z axial
// and vertical (gravity), mounted a little tilted.
void draw_machine(const machine_condition& c, std::mt19937& rng, double (&offset)[3], std::vector<tone> (&tones)[3]) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double radial[3] = {2.2, 1.6, 1.0};  // mm/s peak at running speed, sound machine
    offset[0] = std::round(6.0 * unit(rng) - 3.0);
    offset[1] = std::round(6.0 * unit(rng) - 3.0);
    offset[2] = COUNTS_PER_G + std::round(4.0 * unit(rng) - 2.0);
    const double bearing_hz = 4.7 * c.speed_hz;
    for (int a = 0; a < 3; ++a) {
        const double v1 = radial[a] * c.vibration;
        tones[a] = {{c.speed_hz, counts_of_velocity(v1, c.speed_hz), 2 * std::numbers::pi * unit(rng)},
                    {2 * c.speed_hz, counts_of_velocity(0.4 * v1, 2 * c.speed_hz), 2 * std::numbers::pi * unit(rng)},
                    {bearing_hz, counts_of_velocity(0.1 * radial[a] * c.vibration * c.vibration, bearing_hz),
                     2 * std::numbers::pi * unit(rng)}};
    }
}

// The summary of the recording, sample by sample.
struct recording_stats {
    running_stats raw[3], hp[3], vel[3], raw3, hp3, vel3;

    void add(const int (&counts)[3], const double (&h)[3], const double (&v)[3]) {
        for (int ax = 0; ax < 3; ++ax) {
            raw[ax].add(counts[ax]);
            hp[ax].add(h[ax]);
            vel[ax].add(v[ax]);
        }
        double sq = 0.0;
        for (const int n : counts) sq += static_cast<double>(n) * n;
        raw3.add(ACC_PER_COUNT * std::sqrt(sq));
        hp3.add(std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]));
        vel3.add(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }

    void write(std::array<double, SUMMARY_COUNT>& s) const {
        const double n = static_cast<double>(SAMPLE_COUNT);
        for (std::size_t ax = 0; ax < 3; ++ax) {
            s[sv::AccAveX + ax] = ACC_PER_COUNT * raw[ax].sum / n;
            s[sv::AccPkXP + 2 * ax] = hp[ax].hi;
            s[sv::AccPkXN + 2 * ax] = hp[ax].lo;
            s[sv::AccRmsX + ax] = std::sqrt(hp[ax].sum_sq / n);
            s[sv::VelPkXP + 2 * ax] = vel[ax].hi;
            s[sv::VelPkXN + 2 * ax] = vel[ax].lo;
            s[sv::VelRmsX + ax] = std::sqrt(vel[ax].sum_sq / n);
            s[sv::AccRPkXP + 2 * ax] = raw[ax].hi;
            s[sv::AccRPkXN + 2 * ax] = raw[ax].lo;
        }
        s[sv::AccAveT] = raw3.sum / n;
        s[sv::AccPkT] = hp3.hi;
        s[sv::AccRmsT] = std::sqrt(hp3.sum_sq / n);
        s[sv::VelPkT] = vel3.hi;
        s[sv::VelRmsT] = std::sqrt(vel3.sum_sq / n);
    }
};

}  // namespace

measure_block synthetic_block(std::uint32_t seed) {
    std::mt19937 rng(seed ^ 0xC0D1u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    machine_condition c;
    c.vbat = 3.1 + 0.2 * unit(rng);
    c.dev_tmp = 21.5 + 5.0 * unit(rng);
    c.ap_rssi = -40.0 - 30.0 * unit(rng);
    c.speed_hz = 24.0 + 2.0 * unit(rng);
    return synthetic_block(seed, c);
}

measure_block synthetic_block(std::uint32_t seed, const machine_condition& c) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, NOISE_COUNTS);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    measure_block b;
    auto& s = b.summary;
    s[sv::Vdd3V3] = c.vbat;
    s[sv::IIR_K2] = SIM_IIR_K2;
    s[sv::IIR_K1] = 1.0 - SIM_IIR_K2;  // a moving average of gain 1
    s[sv::ODR] = SIM_ODR;
    s[sv::ACT_STIME] = 1'500'000.0 + 1000.0 * unit(rng);  // active time, microseconds
    s[sv::AP_RSSI] = c.ap_rssi;
    s[sv::Dev_Tmp] = c.dev_tmp;
    s[sv::Versions] = 3.0;

    double offset[3];
    std::vector<tone> tones[3];
    draw_machine(c, rng, offset, tones);

    const double k = ACC_PER_COUNT;
    const double a = s[sv::IIR_K1];
    const double bb = s[sv::IIR_K2];
    const double step_ms = 1000.0 / s[sv::ODR];
    axis_chain chain[3];
    for (int ax = 0; ax < 3; ++ax) {
        chain[ax] = {{{a, bb, offset[ax]}, {a, bb, 0.0}, {a, bb, 0.0}}, {step_ms, bb, 0.0}};
    }
    recording_stats stats;
    const std::size_t first = PREROLL;
    const std::size_t total = PREROLL + SAMPLE_COUNT;
    b.words.resize(SAMPLE_COUNT);
    for (std::size_t i = 0; i < total; ++i) {
        const double t = (static_cast<double>(i) - static_cast<double>(first)) / s[sv::ODR];
        int counts[3];
        for (int ax = 0; ax < 3; ++ax) {
            double v = offset[ax] + noise(rng);
            for (const tone& w : tones[ax]) v += w.counts * std::sin(2 * std::numbers::pi * w.hz * t + w.phase);
            counts[ax] = static_cast<int>(std::lround(std::clamp(v, -512.0, 511.0)));
        }
        // An occasional coarse sample: the sensor's range stepped up once.
        const unsigned shift = (i >= first && (i - first) % 997 == 0) ? 2U : 0U;
        if (shift != 0) {
            for (int& n : counts) n &= ~3;
        }
        if (i == first) {
            // The states when the recording starts, as the block reports them.
            for (int ax = 0; ax < 3; ++ax) {
                const std::size_t base = sv::IIRiniX0 + 4 * static_cast<std::size_t>(ax);
                s[base] = chain[ax].h[0].s;
                s[base + 1] = chain[ax].h[1].s;
                s[base + 2] = chain[ax].h[2].s;
                s[base + 3] = chain[ax].v.s / k;
                chain[ax].v.s = k * s[base + 3];  // what a conversion starts from
            }
        }
        double h[3], v[3];
        for (int ax = 0; ax < 3; ++ax) {
            const double c0 = counts[ax];
            const double h3 = chain[ax].h[2].step(chain[ax].h[1].step(chain[ax].h[0].step(c0)));
            h[ax] = h3 * k;
            v[ax] = chain[ax].v.step(h[ax]);
        }
        if (i < first) continue;
        b.words[i - first] = pack_word(counts[0], counts[1], counts[2], shift);
        stats.add(counts, h, v);
    }
    stats.write(s);
    return b;
}

}  // namespace tsn::sim
