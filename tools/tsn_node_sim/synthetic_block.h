// The measurement a simulated node records: three axes of vibration with
// noise, 32000 samples, and the summary values (battery, filter coefficients
// and initial states, rate, active time, signal strength, temperature) a node
// would send with them. The same seed gives the same block on every host, so
// tests can rebuild the block a simulator run sent.
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "proto/measure_block.h"

namespace tsn::sim {

// The recording of a seed, before any option changes a summary value.
measure_block synthetic_block(std::uint32_t seed);

}  // namespace tsn::sim
