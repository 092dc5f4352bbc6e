// Data-file conversion of one 128448-byte block: the station's builder against
// a plain snprintf builder that produces the same bytes, with the peak heap use
// of one conversion; and the per-number cost of the fixed-point formatting
// against snprintf and fmt.
//
//   build/bin/bench_csv
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "common/num_format.h"
#include "csv_reference.h"
#include "measure/saver.h"
#include "synthetic_block.h"

// Heap accounting for the peak-memory figure: every allocation of the process
// passes through here.
namespace {
// Bytes requested through new and not yet deleted, without the 16-byte headers; PEAK is the
// highest value of this since PEAK was last set.
std::atomic<std::size_t> LIVE{0};
std::atomic<std::size_t> PEAK{0};

// Writes the size in front of the block, since a plain delete does not pass it to counted_free.
// The header takes 16 bytes so that a 16-byte alignment from malloc carries over to the returned
// pointer.
void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t now = LIVE.fetch_add(n) + n;
    std::size_t peak = PEAK.load();
    // A failed exchange loads the current PEAK into peak, so a thread retries only while its own
    // total is still the higher one.
    while (now > peak && !PEAK.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + 16;
}
void counted_free(void* q) noexcept {
    if (q == nullptr) return;
    void* p = static_cast<char*>(q) - 16;
    LIVE.fetch_sub(*static_cast<std::size_t*>(p));
    std::free(p);
}
}  // namespace

// These are replaced together: for a pointer without the header, counted_free would read a wrong
// size and free an address 16 bytes before the block.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Built on the first call and then shared; the benchmarks call it before their timing loops, so
// building the block is not timed.
const tsn::saver& block() {
    static const tsn::saver s = [] {
        tsn::saver v;
        v.set_identity("bench-node", 1709290800.0);
        v.set_data(tsn::pack_block(tsn::sim::synthetic_block(42)));
        return v;
    }();
    return s;
}

void BM_FullCsv_Station(benchmark::State& state) {
    const auto& s = block();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = s.main();
        bytes = r.text.size();
        benchmark::DoNotOptimize(r);
    }
    // One more conversion, measured for its peak heap use above the start.
    const std::size_t base = LIVE.load();
    // Lowers the mark left by earlier conversions to the present level, so that the difference
    // below is what this one adds: a base of 2 MB and a peak of 8 MB give 6 MB.
    PEAK.store(base);
    { auto r = s.main(); benchmark::DoNotOptimize(r); }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.counters["peak_heap_bytes"] = static_cast<double>(PEAK.load() - base);
    state.counters["peak_per_output"] = static_cast<double>(PEAK.load() - base) / static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FullCsv_Station)->Unit(benchmark::kMillisecond);

void BM_FullCsv_SnprintfBaseline(benchmark::State& state) {
    const auto& s = block();
    for (auto _ : state) {
        auto text = tsn::testing::reference_csv(s, false);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FullCsv_SnprintfBaseline)->Unit(benchmark::kMillisecond);

void BM_SummaryCsv_Station(benchmark::State& state) {
    const auto& s = block();
    for (auto _ : state) {
        auto r = s.main(true);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SummaryCsv_Station)->Unit(benchmark::kMicrosecond);

// The fixed seed gives all three formatting benchmarks the same 4096 numbers, of both signs and
// mostly within 16 of zero.
std::vector<double> sample_values() {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> d(0.0, 8.0);
    std::vector<double> v(4096);
    for (double& x : v) x = d(rng);
    return v;
}

void BM_Format6_Station(benchmark::State& state) {
    const auto v = sample_values();
    char buf[tsn::FIXED_TEXT_MAX];
    std::size_t i = 0;
    for (auto _ : state) {
        // 4096 is a power of two, so the mask wraps the index without a division: 4095 stays 4095
        // and 4096 becomes 0.
        benchmark::DoNotOptimize(tsn::format_fixed(buf, v[i++ & 4095], 6));
    }
}
BENCHMARK(BM_Format6_Station);

void BM_Format6_Snprintf(benchmark::State& state) {
    const auto v = sample_values();
    // Room for any finite double: a sign, up to 309 digits, the point and 6 decimals make 317
    // characters.
    char buf[512];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%.6f", v[i++ & 4095]));
    }
}
BENCHMARK(BM_Format6_Snprintf);

void BM_Format6_Fmt(benchmark::State& state) {
    const auto v = sample_values();
    char buf[512];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fmt::format_to(buf, "{:.6f}", v[i++ & 4095]));
    }
}
BENCHMARK(BM_Format6_Fmt);

}  // namespace

BENCHMARK_MAIN();
