// The web service's answers for a fleet of 1000 registered nodes, each with
// the latest values of its upload, from a view as the station builds it:
// the /metrics text and the node list's JSON. And the price of one counter
// hook on the node path.
#include <benchmark/benchmark.h>

#include <string>

#include "core/station_metrics.h"
#include "history/spark_buckets.h"
#include "web/history_routes.h"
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

// The fleet page's sparkline of 1000 nodes with a month of 5-minute uploads
// each, from the history's memory (the answer the page asks for every 10
// minutes); read from the database, the same answer takes seconds.
class month_in_memory final : public tsn::stored_upload_sink {
public:
    month_in_memory() {
        const long long end = 1797724800;
        for (int n = 1; n <= 1000; ++n) {
            const std::string tag = "sim-" + std::to_string(n);
            for (long long t = end - tsn::SPARK_SPAN_S; t < end; t += 300) buckets.add(tag, t, 0, 3.0 + 1e-9 * static_cast<double>(t % 977));
        }
    }
    void take(tsn::stored_upload&&) override {}
    tsn::latest_by_tag latest() const override { return {}; }
    tsn::stored_upload_counts counts() const noexcept override { return {}; }
    std::optional<tsn::spark_series> sparklines(std::string_view field, long long from) const override {
        return buckets.series(field, from);
    }
    tsn::spark_buckets buckets;
};

void sparklines_1000_nodes_from_memory(benchmark::State& state) {
    static const month_in_memory sink;
    tsn::web::history_source src;
    for (int n = 1; n <= 1000; ++n) src.ids["sim-" + std::to_string(n)] = "SIM" + std::to_string(n);
    src.sink = &sink;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const tsn::web::answer a = tsn::web::sparklines_answer(src, "/api/v1/sparklines?field=battery_volts&days=30", 1797724800.0);
        bytes = a.body.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(sparklines_1000_nodes_from_memory)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
