// Latency statistics of a fleet run. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tsn::sim {

// The p-th percentile (0 < p <= 100) of samples by the nearest-rank method:
// the smallest sample with at least p percent of all samples at or below it.
// None for no samples or p outside (0, 100].
std::optional<double> percentile(std::vector<double> samples, double p);

struct latency_summary {
    std::size_t count = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;  // all 0 without samples
};

latency_summary summarize(const std::vector<double>& samples);

}  // namespace tsn::sim
