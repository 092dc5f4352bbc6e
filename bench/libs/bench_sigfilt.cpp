// Cost of the sigfilt filters per sample over a 32000-sample block.
#include "sigfilt.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kSamples = 32000;

using Filter = double* (*)(uint32_t, double*, double, double, double);

void run_filter(benchmark::State& state, Filter fn)
{
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> source(kSamples);
    for (uint32_t i = 0; i < kSamples; ++i) {
        source[i] = std::sin(0.01 * i) + noise(rng);
    }
    std::vector<double> x(kSamples);
    for (auto _ : state) {
        // Fresh input every pass: filtering the same block over and over would
        // drift towards subnormal or overflowing values.
        state.PauseTiming();
        std::memcpy(x.data(), source.data(), kSamples * sizeof(double));
        state.ResumeTiming();
        benchmark::DoNotOptimize(fn(kSamples, x.data(), 0.05, 0.95, 0.0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
    // Seconds per sample, shown with an SI prefix (n = nanoseconds).
    state.counters["time_per_sample"] = benchmark::Counter(
        kSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EEMA(benchmark::State& state) { run_filter(state, EEMA); }
void BM_HPF(benchmark::State& state) { run_filter(state, HPF); }

BENCHMARK(BM_EEMA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HPF)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
