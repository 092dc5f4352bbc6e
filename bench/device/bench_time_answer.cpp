// The time service's own work for one request, without the sockets: checks,
// registry lookup, repeat table, console line, digest. Requests come from
// 1000 registered nodes in turn, as when a whole site wakes at one slot.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/state.h"
#include "device/udp_responder.h"

namespace {

constexpr int NODES = 1000;

std::string node_id(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "TA%04d", i);
    return b;
}

std::vector<std::uint8_t> request(int node, std::uint32_t seq) {
    std::vector<std::uint8_t> r(tsn::TIME_REQ_SIZE, 0);
    const std::string id = node_id(node);
    std::copy(id.begin(), id.end(), r.begin());
    for (int k = 0; k < 4; ++k) r[16 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(seq >> (8 * k));
    r[20] = 0x40;  // elapsed microseconds
    return r;
}

void BM_TimeAnswer(benchmark::State& state) {
    std::vector<std::string> tags;
    for (int i = 0; i < NODES; ++i) tags.push_back("site-" + std::to_string(i));
    const std::string key(64, '\x5A');
    tsn::station stn;
    tsn::udp_time_service service(stn, [&](std::string_view id) {
        tsn::node_entry e;
        const int i = std::stoi(std::string(id.substr(2)));
        e.tag = tags[static_cast<std::size_t>(i)];
        e.key = key;
        return e;
    });
    std::vector<std::vector<std::uint8_t>> requests;
    for (std::uint32_t s = 0; s < 4 * NODES; ++s) requests.push_back(request(static_cast<int>(s % NODES), s));
    const tsn::peer_address from{"127.0.0.1", 40000};
    std::size_t at = 0;
    double t = 1.7e9;
    for (auto _ : state) {
        auto answer = service.on_datagram(requests[at], from, t);
        benchmark::DoNotOptimize(answer);
        at = (at + 1) % requests.size();
        t += 0.0001;
        if (stn.PRT_Q.size() > 10000) {
            state.PauseTiming();
            stn.PRT_Q.clear();
            stn.LOG_Q.clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_TimeAnswer);

}  // namespace

BENCHMARK_MAIN();
