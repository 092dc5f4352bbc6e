#include "story.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tsn::sim {

namespace {

// A generator of its own for each node and purpose, from the fleet's seed.
std::mt19937 node_rng(std::uint32_t seed, int node, std::uint32_t purpose) {
    std::seed_seq seq{seed, static_cast<std::uint32_t>(node), purpose};
    return std::mt19937(seq);
}

// Share of the story gone by in round r: 0 at the first round, 1 at the last.
double progress(const story_setup& s, int round) {
    return s.rounds > 1 ? static_cast<double>(round) / static_cast<double>(s.rounds - 1) : 1.0;
}

// The signal strength after round steps of a walk held near its base.
double rssi_walk(const story_setup& s, int node, int round) {
    auto rng = node_rng(s.seed, node, 3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> step(0.0, 1.5);
    const double base = -48.0 - 20.0 * unit(rng);
    double v = base;
    for (int r = 0; r <= round; ++r) v += 0.2 * (base - v) + step(rng);
    return std::clamp(std::round(10.0 * v) / 10.0, -95.0, -30.0);
}

}  // namespace

double story_end(double now, double step_s) {
    const double grid = std::min(step_s, 1800.0);
    return std::floor(now / grid) * grid;
}

story_visit story_at(const story_setup& s, int node, int round) {
    story_visit v;
    auto rng = node_rng(s.seed, node, 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double p = progress(s, round);
    const double elapsed_h = static_cast<double>(round) * s.step_s / 3600.0;

    // The node and its machine as they came out of the box.
    const double vbat0 = 3.05 + 0.2 * unit(rng);
    const double drain_per_h = 0.0005 + 0.0005 * unit(rng);  // volts per hour
    const double speed = 24.5 + unit(rng);
    const double tmp_base = 21.0 + 4.0 * unit(rng);
    const double drift = 0.006 * unit(rng) - 0.003;  // the node's timer runs this much fast
    const double wake_s = 1.0 + std::floor(8.0 * unit(rng));  // seconds after its slot

    v.machine.speed_hz = speed;
    v.machine.vibration = node == 0 ? std::pow(4.0, p) : 1.0;
    v.machine.vbat = node == 1 ? 2.75 - 0.3 * p : vbat0 - drain_per_h * elapsed_h;
    v.machine.vbat = std::round(1000.0 * v.machine.vbat) / 1000.0;

    v.sample_time = s.end_time - static_cast<double>(s.rounds - 1 - round) * s.step_s + wake_s;
    const double hour_utc = std::fmod(v.sample_time, 86400.0) / 3600.0;
    const double day = std::sin(2 * std::numbers::pi * (hour_utc - 9.0) / 24.0);  // 1 at 15:00
    v.machine.dev_tmp = std::round(10.0 * (tmp_base + 5.0 * day + 1.5 * (v.machine.vibration - 1.0))) / 10.0;
    v.machine.ap_rssi = rssi_walk(s, node, round);

    v.silent = s.nodes >= 3 && node == s.nodes - 1 && round >= (s.rounds * 6 + 9) / 10;
    v.programmed_s = s.step_s * (1.0 + drift);
    v.actual_s = s.step_s;
    v.clck_adj = 1.0 + drift;
    return v;
}

}  // namespace tsn::sim
