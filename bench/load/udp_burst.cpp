// Time answers under a burst: the station's UDP time service on loopback,
// with a configuration of 100 nodes, receives 10,000 time requests sent as
// fast as one socket can send them; the program prints how many were
// answered and the latency percentiles from request to answer. Then the same
// burst goes to the floor of the exchange: a plain loop that receives one
// request, builds its answer with the node's key and sends it, nothing else
// (no repeat table, no marks, no console line), and the ratio of the p50s.
//
//   udp_burst [--requests N] [--rate R]
//
// With --rate the requests are spread evenly at R a second instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/conf_parser.h"
#include "core/state.h"
#include "core/station.h"
#include "device/udp_responder.h"
#include "common/digest.h"
#include "proto/time_msg.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int NODES = 100;

std::string node_id(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "UB%04d", i);
    return b;
}

// A station root with NODES registered nodes and a default schedule.
fs::path make_root(const fs::path& dir) {
    const fs::path root = dir / "TSRN_ROOT";
    fs::create_directories(root / "connection_keys");
    std::ofstream(root / "app_root.conf") << "APP_ROOT, " << (dir / "app").string() << "\nDATA_GEN, 3\n";
    std::ofstream(root / "schedule.conf") << "*, daily, 00:00, +00:30*?\n";
    std::ofstream tags(root / "tags.conf");
    for (int i = 0; i < NODES; ++i) {
        const std::string id = node_id(i);
        tags << "ub-" << i << ", " << id << "\n";
        std::string bytes = id;
        bytes.resize(16, '\0');
        for (int k = 0; k < 64; ++k) bytes += static_cast<char>((i * 31 + k * 7) & 0xFF);
        std::ofstream(root / "connection_keys" / (id + ".key"), std::ios::binary) << bytes;
    }
    return root;
}

double wall_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(v.size()))));
    return v[rank - 1];
}

// A UDP socket bound to a free loopback port (set in port), with an 8 MB
// receive queue.
int loopback_datagram_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int queue = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// What one burst came to.
struct burst_result {
    std::size_t answered = 0;
    double send_secs = 0, secs = 0;
    double p50 = 0, p99 = 0, max = 0;
    double cpu_us = 0;  // the answering thread's processor time per answer
};

// The node side of a burst: one socket that sends the requests to port and
// receives the answers. Times are taken on the system clock both ways: at
// the send of each request, and by the kernel when its answer reached the
// node's socket, so the figures do not include this program's own receive lag.
class burst_node {
public:
    burst_node() {
        fd_ = loopback_datagram_socket(port_);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~burst_node() { ::close(fd_); }
    burst_node(const burst_node&) = delete;
    burst_node& operator=(const burst_node&) = delete;
    int port() const { return port_; }

    burst_result run(int to_port, std::size_t requests, double rate, clockid_t service_clock) {
        std::vector<double> sent(requests);
        std::vector<double> latency_ms;
        latency_ms.reserve(requests);
        std::thread receiver([&] { receive(requests, sent, latency_ms); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(to_port));
        timespec cpu0{};
        ::clock_gettime(service_clock, &cpu0);
        const auto t0 = clock_type::now();
        for (std::size_t i = 0; i < requests; ++i) {
            unsigned char req[28] = {};
            const std::string id = node_id(static_cast<int>(i % NODES));
            std::memcpy(req, id.data(), id.size());
            const auto seq = static_cast<std::uint32_t>(i);
            std::memcpy(req + 16, &seq, 4);
            std::memcpy(req + 24, &seq, 4);  // nonce: any 4 bytes
            if (rate > 0) {
                const auto due = t0 + std::chrono::duration_cast<clock_type::duration>(
                                          std::chrono::duration<double>(static_cast<double>(i) / rate));
                while (clock_type::now() < due) {
                }
            }
            sent[i] = wall_now();
            ::sendto(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        burst_result r;
        r.send_secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        receiver.join();
        r.secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        timespec cpu1{};
        ::clock_gettime(service_clock, &cpu1);
        const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
        r.answered = latency_ms.size();
        r.p50 = percentile(latency_ms, 50);
        r.p99 = percentile(latency_ms, 99);
        r.max = percentile(latency_ms, 100);
        r.cpu_us = latency_ms.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(latency_ms.size());
        return r;
    }

private:
    void receive(std::size_t requests, const std::vector<double>& sent, std::vector<double>& latency_ms) {
        constexpr std::size_t batch = 64;
        std::vector<std::array<unsigned char, 128>> bufs(batch);
        std::vector<std::array<char, CMSG_SPACE(sizeof(timespec))>> ctl(batch);
        std::vector<iovec> iov(batch);
        std::vector<mmsghdr> msgs(batch);
        while (latency_ms.size() < requests) {
            for (std::size_t i = 0; i < batch; ++i) {
                iov[i] = {bufs[i].data(), bufs[i].size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = ctl[i].data();
                msgs[i].msg_hdr.msg_controllen = ctl[i].size();
            }
            const int got = ::recvmmsg(fd_, msgs.data(), batch, MSG_WAITFORONE, nullptr);
            if (got < 0) break;  // a second without answers: the rest were dropped
            for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
                if (msgs[i].msg_len != 52) continue;
                std::uint32_t seq = 0;
                std::memcpy(&seq, bufs[i].data() + 16, 4);
                double arrived = wall_now();
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts{};
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        arrived = static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
                    }
                }
                if (seq < sent.size()) latency_ms.push_back((arrived - sent[seq]) * 1000.0);
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
};

// The floor: one request received, answered with its node's key and sent,
// one after the other, until stop.
void floor_answerer(const tsn::station& stn, int sock, int reply_port, const std::atomic<bool>& stop) {
    std::array<std::uint8_t, 4096> buf{};
    while (!stop) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) continue;  // the receive time-out: look at stop again
        const tsn::request_decode d = tsn::decode_time_request(std::span(buf.data(), static_cast<std::size_t>(got)));
        if (d.fault != tsn::request_fault::none || !d.request.id_utf8) continue;
        const auto key = stn.cnf()->get_key(d.request.id());
        if (!key) continue;
        tsn::nonce4 cnonce{};
        tsn::nonce4 tail{};
        tsn::random_bytes(cnonce);
        tsn::random_bytes(tail);
        const tsn::time_answer ans = tsn::build_time_answer(d.request, wall_now(), *key, cnonce, tail);
        from.sin_port = htons(static_cast<std::uint16_t>(reply_port));
        ::sendto(sock, ans.data(), ans.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
}

void print_result(const char* who, std::size_t requests, double rate, const burst_result& r) {
    std::printf("%s: %zu requests sent in %.3f s (%s), %zu answered in %.3f s; "
                "latency p50 %.3f ms, p99 %.3f ms, max %.3f ms; CPU %.1f us per answer\n",
                who, requests, r.send_secs, rate > 0 ? "paced" : "at once", r.answered, r.secs, r.p50, r.p99, r.max,
                r.cpu_us);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t requests = 10000;
    double rate = 0;  // requests per second; 0: all at once
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--requests") requests = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::string(argv[i]) == "--rate") rate = std::strtod(argv[i + 1], nullptr);
    }
    const fs::path dir = fs::temp_directory_path() / ("tsn_udp_burst_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    tsn::station stn;
    stn.set_cnf(std::make_shared<const tsn::key_tag_sched>(stn.fs, stn.tx, make_root(dir), [](std::string_view) {},
                                                           [](std::string_view) {}));
    burst_node node;

    std::atomic<int> port{0};
    tsn::udp_config cfg;
    cfg.host = "127.0.0.1";
    cfg.rx_port = 0;
    cfg.tx_port = node.port();
    cfg.on_bound = [&port](int p) { port = p; };
    std::thread service([&stn, &cfg] { tsn::udp_serve(stn, cfg); });
    clockid_t service_clock{};
    ::pthread_getcpuclockid(service.native_handle(), &service_clock);
    // Stands in for the console spooler: takes the service's lines off the
    // queue as the station would, without writing them.
    std::atomic<bool> draining{true};
    std::thread spooler([&stn, &draining] {
        while (draining) {
            while (stn.PRT_Q.take()) {
            }
            while (stn.LOG_Q.take()) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const burst_result station = node.run(port, requests, rate, service_clock);
    stn.RUN_UDP = false;
    service.join();
    draining = false;
    spooler.join();
    print_result("udp burst, station", requests, rate, station);

    // The floor, on a socket with the station's receive queue.
    int floor_port = 0;
    const int sock = loopback_datagram_socket(floor_port);
    timeval tv{0, 10000};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread floor([&] { floor_answerer(stn, sock, node.port(), stop); });
    clockid_t floor_clock{};
    ::pthread_getcpuclockid(floor.native_handle(), &floor_clock);
    const burst_result plain = node.run(floor_port, requests, rate, floor_clock);
    stop = true;
    floor.join();
    ::close(sock);
    print_result("udp burst, floor", requests, rate, plain);
    if (plain.p50 > 0) std::printf("p50 station / floor: %.2f\n", station.p50 / plain.p50);
    fs::remove_all(dir);
    return 0;
}
