// A fleet's story over simulated time: what each node and its machine are
// like at each round, deterministic from the fleet's seed. Round r of R
// takes place at the slot R - 1 - r story steps before the last one, so a
// fleet that ran in seconds has stored a day (by default) of uploads at
// their own sample times.
//
// Roles by node (0-based; a role needs the node to exist):
//   node 0       its machine wears: the vibration grows fourfold
//   node 1       its battery runs down through 2.55 V (the default low-battery
//                threshold) two thirds of the way
//   last node    (fleets of 3 or more) goes silent after 60 % of the rounds,
//                so the station shows it overdue
//   every node   a battery that discharges slowly, a temperature that follows
//                the day (warmest at 15:00 UTC), a signal strength that wanders
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "synthetic_block.h"

namespace tsn::sim {

// One node's visit in a story.
struct story_visit {
    bool silent = false;          // the node does not visit in this round
    machine_condition machine;
    double sample_time = 0.0;     // raw_time, seconds since the epoch
    double programmed_s = 0.0;    // the interval the node was programmed to sleep
    double actual_s = 0.0;        // raw_time - last_time
    double clck_adj = 1.0;        // the node's clock factor
};

struct story_setup {
    std::uint32_t seed = 1;
    int nodes = 1;
    int rounds = 1;
    double step_s = 1800.0;  // simulated time between rounds
    double end_time = 0.0;   // the last round's slot, seconds since the epoch
    double pause_s = 0.0;    // real seconds the fleet waits between rounds
};

// The last slot of a story that ends now: now rounded down to a whole step,
// or to a half hour (a slot of the default schedule) for steps longer than
// that, so that the nodes that go on visiting are not overdue at the end.
double story_end(double now, double step_s);

// Node node's visit in round round.
story_visit story_at(const story_setup& s, int node, int round);

}  // namespace tsn::sim
