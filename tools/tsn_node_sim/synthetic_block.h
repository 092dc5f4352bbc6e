// The measurement a simulated node records: 32000 samples of a running
// machine on three axes (the running speed and its harmonics, a blade-pass
// tone, noise, gravity on Z) at 3200 samples per second, 0.004 g per count,
// and the summary values a node computes from them with its own filter chain
// (three high-pass stages and a leaky velocity integrator, the chain a full
// CSV conversion repeats from the coefficients and initial states in the
// block). The same seed and condition give the same block on every host, so
// tests can rebuild the block a simulator run sent.
//
// Summary values (units as the data files show them):
//   AccAve X/Y/Z   mean unfiltered acceleration, m/s^2; AccAveT the mean of
//                  its three-axis magnitude
//   AccPk X/Y/Z P/N  largest and smallest (signed, so N <= 0) high-pass
//                  acceleration, m/s^2; AccPkT the largest three-axis magnitude
//   AccRms X/Y/Z   RMS of the high-pass acceleration, m/s^2; AccRmsT of its
//                  three-axis magnitude
//   VelPk..., VelRms...  the same of the velocity, mm/s
//   AccRPk X/Y/Z P/N  largest and smallest unfiltered sample, counts
//   IIR_K1, IIR_K2 the filter coefficients (K1 = 1 - K2), IIRini* the states
//                  of the node's filters when the first sample was taken
//                  (high-pass stages in counts, the velocity divided by the
//                  acceleration per count), as the filters had run on the
//                  recording before it, so the chain starts settled
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "proto/measure_block.h"

namespace tsn::sim {

// What the node and its machine are like at one visit.
struct machine_condition {
    double vibration = 1.0;   // vibration level; 1 is a sound machine (about 2 mm/s RMS across)
    double speed_hz = 25.0;   // running speed (1500 rpm)
    double vbat = 3.2;        // battery voltage, V
    double dev_tmp = 24.0;    // node temperature, deg C
    double ap_rssi = -55.0;   // signal strength of the access point, dBm
};

inline constexpr double SIM_ODR = 3200.0;     // samples per second
inline constexpr double SIM_IIR_K2 = 0.99686;  // high-pass and integrator cut-off near 1.6 Hz

// The recording of a seed, before any option changes a summary value: a
// machine in the condition the seed draws (a sound one, battery from 3.1 to
// 3.3 V, 21.5 to 26.5 deg C, -40 to -70 dBm, 24 to 26 Hz).
measure_block synthetic_block(std::uint32_t seed);

// The recording of a seed in the given condition.
measure_block synthetic_block(std::uint32_t seed, const machine_condition& c);

}  // namespace tsn::sim
