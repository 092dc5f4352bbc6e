// The time service's own work for one request, without the sockets: checks,
// registry lookup, repeat table, console line, digest. Requests come from
// 1000 registered nodes in turn, as when a whole site wakes at one slot;
// then the same with a copy of each request from another host's fresh port
// before it, as a host that tries to silence the nodes sends them.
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

// A registry of NODES nodes with one key, the requests of every node in
// turn, four rounds, and a copy of each with another seq.
struct site {
    std::vector<std::string> tags;
    std::string key = std::string(64, '\x5A');
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<std::vector<std::uint8_t>> copies;

    site() {
        for (int i = 0; i < NODES; ++i) tags.push_back("site-" + std::to_string(i));
        for (std::uint32_t s = 0; s < 4 * NODES; ++s) {
            requests.push_back(request(static_cast<int>(s % NODES), s));
            copies.push_back(request(static_cast<int>(s % NODES), s | 0xFF000000U));
        }
    }
    tsn::registry_lookup lookup() const {
        return [this](std::string_view id) {
            tsn::node_entry e;
            const int i = std::stoi(std::string(id.substr(2)));
            e.tag = tags[static_cast<std::size_t>(i)];
            e.key = key;
            return e;
        };
    }
};

void drop_texts(benchmark::State& state, tsn::station& stn) {
    if (stn.PRT_Q.size() <= 10000) return;
    state.PauseTiming();
    stn.PRT_Q.clear();
    stn.LOG_Q.clear();
    state.ResumeTiming();
}

void BM_TimeAnswer(benchmark::State& state) {
    const site nodes;
    tsn::station stn;
    tsn::udp_time_service service(stn, nodes.lookup());
    const tsn::peer_address from{"127.0.0.1", 40000};
    std::size_t at = 0;
    double t = 1.7e9;
    for (auto _ : state) {
        auto answer = service.on_datagram(nodes.requests[at], from, t);
        benchmark::DoNotOptimize(answer);
        at = (at + 1) % nodes.requests.size();
        t += 0.0001;
        drop_texts(state, stn);
    }
}
BENCHMARK(BM_TimeAnswer);

// Every other datagram is a copy of the next node request with its seq
// changed, sent from a fresh port of another host: each request then follows
// one of its ID from another sender, and the check remembers as many
// refusals as it may.
void BM_TimeAnswerUnderFlood(benchmark::State& state) {
    const site nodes;
    tsn::station stn;
    tsn::udp_time_service service(stn, nodes.lookup());
    const tsn::peer_address node_port{"127.0.0.1", 40000};
    tsn::peer_address spoofer{"10.0.0.66", 1024};
    std::size_t at = 0;
    bool spoof = true;
    double t = 1.7e9;
    for (auto _ : state) {
        if (spoof) {
            spoofer.port = spoofer.port == 65535 ? 1024 : spoofer.port + 1;
            auto answer = service.on_datagram(nodes.copies[at], spoofer, t);
            benchmark::DoNotOptimize(answer);
        } else {
            auto answer = service.on_datagram(nodes.requests[at], node_port, t);
            benchmark::DoNotOptimize(answer);
            at = (at + 1) % nodes.requests.size();
        }
        spoof = !spoof;
        t += 0.0001;
        drop_texts(state, stn);
    }
}
BENCHMARK(BM_TimeAnswerUnderFlood);

}  // namespace

BENCHMARK_MAIN();
