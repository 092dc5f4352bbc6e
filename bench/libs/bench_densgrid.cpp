// Throughput of densgrid's plot(): samples drawn per second into a
// 1024x768 hit-count image.
#include "densgrid.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kHeight = 768;
constexpr uint32_t kSamples = 1'000'000;

// A typical trace: a few periods of a sine with noise, its samples spread over
// the shown time range, its values mostly inside the shown value range.
std::vector<double> sine_with_noise(double noise)
{
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> jitter(0.0, noise);
    std::vector<double> v(kSamples);
    for (uint32_t i = 0; i < kSamples; ++i) {
        v[i] = 0.8 * std::sin(2.0 * 3.141592653589793 * 7.0 * i / kSamples) + jitter(rng);
    }
    return v;
}

void plot_trace(benchmark::State& state, double noise)
{
    const std::vector<double> values = sine_with_noise(noise);
    std::vector<uint32_t> image(size_t{kWidth} * kHeight, 0u);
    std::vector<densgrid_span> spans(kWidth);
    const double x_range[2] = {0.0, 10.0};
    const double y_range[2] = {-1.0, 1.0};
    const double sample_range[2] = {0.0, 10.0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(plot(image.data(), kWidth, kHeight, spans.data(), x_range, y_range,
                                      values.data(), kSamples, sample_range));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

void BM_PlotSineLowNoise(benchmark::State& state) { plot_trace(state, 0.02); }
void BM_PlotSineHeavyNoise(benchmark::State& state) { plot_trace(state, 0.3); }

BENCHMARK(BM_PlotSineLowNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotSineHeavyNoise)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
