// The web service's answers for a fleet of 1000 registered nodes, each with
// the latest values of its upload, from a view as the station builds it:
// the /metrics text and the node list's JSON. And the price of one counter
// hook on the node path.
#include <benchmark/benchmark.h>

#include <string>

#include "core/station_metrics.h"
#include "web/station_view.h"

namespace {

tsn::web::station_view fleet_view(int nodes) {
    tsn::web::station_view v;
    v.version = "3.0.4";
    v.start_time = 1766200000;
    v.now = 1766203600;
    v.lowbatt = 2.55;
    for (int i = 1; i <= nodes; ++i) {
        const double d = i % 13 * 0.001;
        const tsn::latest_values latest{1766203000 + i, 24.5 + d, -61.0 - i % 20, {0.0021 + d, 0.0017, 0.0009, 0.0029 + d},
                                        {0.31 + d, 0.22, 0.13, 0.41 + d}};
        v.nodes.push_back({"sim-" + std::to_string(i), "SIM" + std::to_string(10000 + i), 1766203000.0 + i,
                           1766203900.0 + i, 3.0 + i % 7 * 0.01, latest});
    }
    v.files = {{"Event log", false}, {"Data file", false}};
    v.history = tsn::stored_upload_counts{0, 3};
    return v;
}

void metrics_text_1000_nodes(benchmark::State& state) {
    const tsn::web::station_view v = fleet_view(1000);
    for (auto _ : state) benchmark::DoNotOptimize(tsn::web::metrics_text(v));
}
BENCHMARK(metrics_text_1000_nodes)->Unit(benchmark::kMillisecond);

void nodes_json_1000_nodes(benchmark::State& state) {
    const tsn::web::station_view v = fleet_view(1000);
    for (auto _ : state) benchmark::DoNotOptimize(tsn::web::nodes_json(v));
}
BENCHMARK(nodes_json_1000_nodes)->Unit(benchmark::kMillisecond);

void session_counter_hook(benchmark::State& state) {
    tsn::station_metrics m;
    for (auto _ : state) m.session_ended(tsn::session_outcome::complete, 0.42);
    benchmark::DoNotOptimize(m.read());
}
BENCHMARK(session_counter_hook);

}  // namespace

BENCHMARK_MAIN();
