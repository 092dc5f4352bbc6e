// The upload history's costs: rows appended per second in the writer's
// batches (one node's rows, as the fill makes them, and a 1000-node fleet's
// interleaved, as a burst of uploads brings them), one node's year of
// 5-minute rows queried (105,120 rows among those of other nodes; the table
// is kept in the order of tag and sample time, so the other nodes' rows are
// not read however many there are), and what the upload path pays to hand
// an upload to the writer (the queue push: its row made from the summary
// block, the tag's latest values taken, the row queued).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "history/history_db.h"
#include "history/history_writer.h"
#include "platform/memory.h"

namespace {

using namespace tsn;
namespace fs = std::filesystem;

constexpr long long T0 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr long long STEP = 300;       // five minutes
constexpr long long YEAR_ROWS = 365LL * 86400 / STEP;

fs::path scratch(const char* what) {
    const fs::path dir = fs::temp_directory_path() / ("tsn_bench_history_" + std::to_string(::getpid()) + "_" + what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

upload_row row(const std::string& tag, long long i) {
    upload_row r;
    r.tag = tag;
    r.node_id = "ID-" + tag;
    r.sample_time = T0 + i * STEP;
    r.session = session_facts{static_cast<double>(r.sample_time), static_cast<double>(r.sample_time + STEP), 1.0001, 1.00005, 2.5};
    r.battery_volts = 3.1 - 1e-6 * static_cast<double>(i);
    r.temperature = 24.5;
    r.rssi = -61.0;
    for (std::size_t k = 0; k < r.summary.size(); ++k) r.summary[k] = 0.001 * (static_cast<double>(k) + static_cast<double>(i % 97));
    r.file_name = std::to_string(r.sample_time) + ".csv";
    r.file_type = "summary_csv";
    return r;
}

// A data file's summary block as the upload path hands it over (about 1.3 KB).
std::string summary_block() {
    std::string s = "FileName,20240101000000.csv\n";
    for (const std::string_view k : SUMMARY_KEYS) s += std::string(k) + ",12.345678\n";
    return s + "Vdd3V3,3.100000\nAP_RSSI,-61.000000\nDev_Tmp,24.500000\nEND_Summary,0\n";
}

void append_rows(benchmark::State& state) {
    const fs::path dir = scratch("append");
    history_db db(dir / "history.sqlite", history_db::mode::write);
    std::vector<upload_row> batch;
    for (long long i = 0; i < 500; ++i) batch.push_back(row("sim-1", i));
    long long next = 500;
    for (auto _ : state) {
        for (upload_row& r : batch) {
            r.sample_time = T0 + next * STEP;
            r.file_name = std::to_string(next++) + ".csv";
        }
        db.append(batch);
    }
    state.SetItemsProcessed(state.iterations() * 500);
    fs::remove_all(dir);
}
BENCHMARK(append_rows)->UseRealTime()->Unit(benchmark::kMillisecond);

// A burst of a 1000-node fleet: each batch of range(0) rows is that many
// nodes' next uploads, so that every row goes to another place of the table
// (which is kept in the order of tag and sample time), after 100 uploads of
// each. The writer commits what waits: 500 rows when it keeps up, more when
// a commit takes longer than the uploads' pace (a backlog is one batch).
void append_rows_of_1000_nodes(benchmark::State& state) {
    const auto per_batch = static_cast<int>(state.range(0));
    const fs::path dir = scratch("append1000");
    history_db db(dir / "history.sqlite", history_db::mode::write);
    constexpr int NODES = 1000;
    std::vector<upload_row> batch;
    for (long long i = 0; i < 100; ++i) {
        for (int n = 1; n <= NODES; ++n) batch.push_back(row("sim-" + std::to_string(n), i));
        if (batch.size() >= 5000) db.append(batch), batch.clear();
    }
    batch.clear();
    long long step = 100;
    int node = 0;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (int k = 0; k < per_batch; ++k) {
            batch.push_back(row("sim-" + std::to_string(node + 1), step));
            if (++node == NODES) node = 0, ++step;
        }
        state.ResumeTiming();
        db.append(batch);
    }
    state.SetItemsProcessed(state.iterations() * per_batch);
    fs::remove_all(dir);
}
BENCHMARK(append_rows_of_1000_nodes)->Arg(500)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

void query_a_year(benchmark::State& state) {
    const fs::path dir = scratch("year");
    {
        history_db db(dir / "history.sqlite", history_db::mode::write);
        // Three nodes' uploads interleaved, as they arrive.
        std::vector<upload_row> batch;
        for (long long i = 0; i < YEAR_ROWS; ++i) {
            for (const char* tag : {"sim-1", "sim-2", "sim-10"}) batch.push_back(row(tag, i));
            if (batch.size() >= 5000) db.append(batch), batch.clear();
        }
        db.append(batch);
    }
    history_db reader(dir / "history.sqlite", history_db::mode::read);
    const std::vector<std::string> fields{"sample_time", "battery_volts", "temperature", "VelRms3D"};
    std::size_t n = 0;
    for (auto _ : state) {
        const history_rows r = reader.rows("sim-2", T0, T0 + YEAR_ROWS * STEP, fields);
        n = r.size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["rows"] = static_cast<double>(n);
    fs::remove_all(dir);
}
BENCHMARK(query_a_year)->Unit(benchmark::kMillisecond);

void push_an_upload(benchmark::State& state) {
    const fs::path dir = scratch("push");
    station stn;
    history_setup setup;
    setup.db_path = dir / "history.sqlite";
    setup.data_root = dir / "data";
    setup.queue_max = 1 << 20;
    history_writer w(stn, setup);
    w.start();
    stored_upload e{"sim-1", "SIM0001", "20240101000000.csv", "summary_csv", summary_block(), {}};
    for (auto _ : state) {
        stored_upload copy = e;  // as the upload path makes it
        if (!w.push(std::move(copy))) state.SkipWithError("the upload made no row");
    }
    w.stop();
    fs::remove_all(dir);
}
// A bounded run: what the writer has not committed yet waits in memory.
BENCHMARK(push_an_upload)->Unit(benchmark::kMicrosecond)->Iterations(50000);

}  // namespace

// With the station's allocator settings: a node's year of cells is megabytes.
int main(int argc, char** argv) {
    tsn::platform::tune_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
