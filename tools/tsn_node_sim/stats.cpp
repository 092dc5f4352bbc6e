#include "stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tsn::sim {

std::optional<double> percentile(std::vector<double> samples, double p) {
    if (samples.empty() || !(p > 0.0) || p > 100.0) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const double n = static_cast<double>(samples.size());
    // Nearest rank: ceil(p/100 * n), counted from 1. The product is rounded to
    // 1e-9 first so that e.g. 90 % of 10 gives rank 9, not 10.
    const double exact = p / 100.0 * n;
    double rank = std::ceil(std::round(exact * 1e9) / 1e9);
    rank = std::clamp(rank, 1.0, n);
    return samples[static_cast<std::size_t>(rank) - 1];
}

latency_summary summarize(const std::vector<double>& samples) {
    latency_summary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    s.p50 = *percentile(samples, 50);
    s.p90 = *percentile(samples, 90);
    s.p99 = *percentile(samples, 99);
    s.max = *std::max_element(samples.begin(), samples.end());
    s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
    return s;
}

}  // namespace tsn::sim
