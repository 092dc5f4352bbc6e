// tsn_plot over a hundred full CSV data files of 32000 samples (5.4 MB
// each): reading and parsing them (MB/s of CSV text), drawing their three
// filtered acceleration columns into an 800 x 400 image with densgrid's
// plot() (samples/s), the whole program from files to a PNG, and the web
// service's panels of the newest 20 files drawn cold (one axis; all three).
//
// The files are ten blocks of the node simulator, each stored under ten
// sample times, written once to a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_env.h"
#include "csv_reference.h"
#include "measure/saver.h"
#include "plot/density.h"
#include "plot/full_csv.h"
#include "plot/picture.h"
#include "plot_app.h"
#include "synthetic_block.h"

namespace {

namespace fs = std::filesystem;
using namespace tsn::plot;

constexpr int FILES = 100;
constexpr std::uint32_t WIDTH = 800;
constexpr std::uint32_t HEIGHT = 400;

struct data_folder {
    fs::path dir;
    std::vector<fs::path> files;
    std::size_t bytes = 0;

    data_folder() {
        dir = fs::temp_directory_path() / ("tsn_bench_plot_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        for (int seed = 0; seed < 10; ++seed) {
            tsn::saver s;
            s.set_identity("BENCH01", 1709294400.0 + 600.0 * seed);
            s.set_data(tsn::pack_block(tsn::sim::synthetic_block(static_cast<std::uint32_t>(seed + 1))));
            const std::string text = "\xEF\xBB\xBFIdent,BENCH01\nTag,bench-node\n" + tsn::testing::reference_csv(s, false);
            for (int copy = 0; copy < 10; ++copy) {
                char name[32];
                std::snprintf(name, sizeof name, "202403%02d12%02d00.csv", 1 + copy, seed);
                files.push_back(dir / name);
                std::ofstream(files.back(), std::ios::binary) << text;
                bytes += text.size();
            }
        }
        // Written back before the clock runs, so that the reads time the
        // parsing, not the kernel flushing half a gigabyte.
        ::sync();
    }
    ~data_folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const data_folder& folder() {
    static const data_folder f;
    return f;
}

const std::vector<std::size_t> WANTED = {3, 4, 5};  // HAccX, HAccY, HAccZ

void BM_ReadFullCsv100Files(benchmark::State& state) {
    const data_folder& f = folder();
    std::size_t samples = 0;
    std::string buffer;
    for (auto _ : state) {
        for (const auto& path : f.files) {
            const csv_traces t = read_full_csv(path, WANTED, buffer);
            samples += t.samples;
            benchmark::DoNotOptimize(t.columns.data());
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
    state.counters["csv_MB_per_s"] =
        benchmark::Counter(runs * static_cast<double>(f.bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["files_per_s"] =
        benchmark::Counter(runs * static_cast<double>(f.files.size()), benchmark::Counter::kIsRate);
    state.counters["samples_read"] = static_cast<double>(samples);
}

void BM_Plot100Files(benchmark::State& state) {
    const data_folder& f = folder();
    std::vector<csv_traces> traces;
    for (const auto& path : f.files) traces.push_back(read_full_csv(path, WANTED));
    std::uint64_t samples = 0;
    for (auto _ : state) {
        density_image image(WIDTH, HEIGHT, {0.0, 10.0}, {-5.0, 5.0});
        for (const auto& t : traces) {
            for (const auto& column : t.columns) image.add_trace(column.data(), column.size(), t.odr);
        }
        samples += image.samples_drawn();
        benchmark::DoNotOptimize(image.counts().data());
    }
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

void BM_TsnPlot100FilesToPng(benchmark::State& state) {
    const data_folder& f = folder();
    const std::string dir = f.dir.string();
    const std::string out = (f.dir / "out.png").string();
    const char* argv[] = {"tsn_plot", dir.c_str(), "--last", "100", "-o", out.c_str()};
    std::ostringstream sink_out, sink_err;
    for (auto _ : state) {
        if (plot_main(6, argv, sink_out, sink_err, false) != 0) state.SkipWithError("tsn_plot failed");
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["csv_MB_per_s"] =
        benchmark::Counter(runs * static_cast<double>(f.bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["samples_per_s"] = benchmark::Counter(runs * FILES * 3 * 32000.0, benchmark::Counter::kIsRate);
}

// One panel of the web service's density pictures drawn cold: one axis of
// the newest 20 files read and drawn into 800 x 240 cells, to PNG.
void BM_DensityPanel20Files(benchmark::State& state) {
    const data_folder& f = folder();
    tsn::file_env env;
    for (auto _ : state) {
        const panel p = density_panel(env, f.files, 'x', 800, 240, 20);
        if (p.files != 20) state.SkipWithError("the panel did not draw 20 files");
        benchmark::DoNotOptimize(p.png.data());
    }
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 20.0,
                                                       benchmark::Counter::kIsRate);
}

// The three panels of a node page drawn cold, from one read of the files.
void BM_DensityPanels20Files(benchmark::State& state) {
    const data_folder& f = folder();
    tsn::file_env env;
    for (auto _ : state) {
        const std::array<panel, 3> p = density_panels(env, f.files, 800, 240, 20);
        if (p[2].files != 20) state.SkipWithError("the panels did not draw 20 files");
        benchmark::DoNotOptimize(p[2].png.data());
    }
}

BENCHMARK(BM_ReadFullCsv100Files)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Plot100Files)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TsnPlot100FilesToPng)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DensityPanel20Files)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DensityPanels20Files)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
