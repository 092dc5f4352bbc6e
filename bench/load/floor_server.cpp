// The floor of the node protocol on this machine: one thread, one epoll loop
// over non-blocking sockets, serving the station's time answers and upload
// sessions with the same round trips and message sizes and nothing else. A
// time request of a registered node gets a valid time answer; an upload
// session gets its challenge reply, its retained-memory packet verified and
// a reply with a fixed sleep interval written in, then its measurement block
// received and thrown away; the session ends as the station's does: the
// node closes, then the server closes. No file is written, nothing stored,
// nothing logged. The load benchmark runs the same fleet against it after
// the station, so that each step's time at the station can be set beside
// the least that step costs here.
//
//   floor_server --root DIR [--tcp-port 14665] [--udp-port 14665] [--reply-port 4000]
//
// DIR is a station root as tsn_node_sim provision writes it: the nodes are
// the IDs of tags.conf that have a key file in connection_keys. Runs until
// SIGTERM or SIGINT; prints "floor server ready" on standard output once its
// sockets are bound, and what it served on standard error at its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "proto/rtc_mem.h"
#include "proto/time_msg.h"
#include "proto/upload_proto.h"
#include "provision.h"

namespace {

using namespace tsn;

// The sleep interval every retained-memory reply programs: ten minutes.
constexpr std::uint32_t US_PER_HOUR = 3600000000U;
constexpr std::uint32_t SLEEP_USECS = 600U * 1000000U;
constexpr int UDP_QUEUE_BYTES = 8 << 20;  // as the station's: room for a fleet's requests at once

struct options {
    std::filesystem::path root;
    std::uint16_t tcp_port = 14665;
    std::uint16_t udp_port = 14665;
    std::uint16_t reply_port = 4000;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "floor_server: %s\nUsage: floor_server --root DIR [--tcp-port 14665] [--udp-port 14665] "
                 "[--reply-port 4000]\n",
                 why);
    std::exit(2);
}

std::uint16_t port_value(std::string_view text) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v == 0 || v > 65535) usage("bad port number");
    return static_cast<std::uint16_t>(v);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf("Usage: floor_server --root DIR [--tcp-port 14665] [--udp-port 14665] [--reply-port 4000]\n");
            std::exit(0);
        }
        if (i + 1 >= argc) usage("an option without its value");
        const std::string_view v = argv[++i];
        if (a == "--root") {
            o.root = std::string(v);
        } else if (a == "--tcp-port") {
            o.tcp_port = port_value(v);
        } else if (a == "--udp-port") {
            o.udp_port = port_value(v);
        } else if (a == "--reply-port") {
            o.reply_port = port_value(v);
        } else {
            usage("unknown option");
        }
    }
    if (o.root.empty()) usage("--root is required");
    return o;
}

// ID -> 64-byte key, of the nodes listed in tags.conf with a key file.
std::map<std::string, std::string, std::less<>> load_keys(const std::filesystem::path& root) {
    std::ifstream in(root / "tags.conf", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::map<std::string, std::string, std::less<>> keys;
    for (const auto& line : sim::parse_tags(text.str())) {
        std::string why;
        if (auto key = sim::read_key_file(sim::key_path(root, line.id), why)) keys.emplace(line.id, std::move(*key));
    }
    return keys;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "floor_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in any_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return a;
}

int bound_socket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = any_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) die("bind");
    return fd;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One upload connection and where its session stands.
struct connection {
    enum class phase { request, packet, block };
    int fd = -1;
    phase at = phase::request;
    std::array<std::uint8_t, RTC_PACKET_SIZE> in{};  // the control message being received
    std::size_t have = 0;
    nonce4 nonce{};           // of the challenge reply sent
    std::string_view key;     // of the node that authenticated
    std::vector<std::uint8_t> out;  // reply bytes not yet taken by the system
    std::size_t block_bytes = 0;
};

struct counts {
    std::size_t time_answers = 0, time_ignored = 0;
    std::size_t sessions = 0, complete_blocks = 0, refused = 0;
};

class floor_server {
public:
    explicit floor_server(const options& o) : opt_(o), keys_(load_keys(o.root)) {}

    int run() {
        if (keys_.empty()) {
            std::fprintf(stderr, "floor_server: no node with a key file in %s/tags.conf\n", opt_.root.c_str());
            return 1;
        }
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) die("epoll_create1");

        sigset_t stop{};
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) die("sigprocmask");
        sig_ = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
        if (sig_ < 0) die("signalfd");

        udp_ = bound_socket(SOCK_DGRAM, opt_.udp_port);
        const int queue = UDP_QUEUE_BYTES;
        if (::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0) {
            ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
        }
        tcp_ = bound_socket(SOCK_STREAM, opt_.tcp_port);
        if (::listen(tcp_, SOMAXCONN) != 0) die("listen");
        watch(sig_, EPOLLIN);
        watch(udp_, EPOLLIN);
        watch(tcp_, EPOLLIN);
        // The digest library and the random source set themselves up at
        // their first use (milliseconds): before the first node, not in its step.
        nonce4 warm{};
        random_bytes(warm);
        (void)md5(std::span<const std::uint8_t>(warm));
        std::printf("floor server ready\n");
        std::fflush(stdout);

        std::array<epoll_event, 256> events{};
        while (!stopping_) {
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            for (int i = 0; i < n; ++i) dispatch(events[static_cast<std::size_t>(i)]);
        }
        std::fprintf(stderr,
                     "floor server: %zu time answers (%zu requests ignored), %zu sessions, %zu complete blocks, "
                     "%zu refused\n",
                     c_.time_answers, c_.time_ignored, c_.sessions, c_.complete_blocks, c_.refused);
        return 0;
    }

private:
    void watch(int fd, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) die("epoll_ctl");
    }

    void rewatch(int fd, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
    }

    void dispatch(const epoll_event& e) {
        const int fd = e.data.fd;
        if (fd == sig_) {
            stopping_ = true;
        } else if (fd == udp_) {
            answer_time_requests();
        } else if (fd == tcp_) {
            accept_all();
        } else if (const auto i = static_cast<std::size_t>(fd); i < conns_.size() && conns_[i]) {
            connection& c = *conns_[i];
            if ((e.events & EPOLLOUT) != 0U && !flush(c)) return;
            if ((e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0U) receive(c);
        }
    }

    std::optional<std::string_view> key_of(std::string_view id) const {
        const auto it = keys_.find(id);
        if (it == keys_.end()) return std::nullopt;
        return std::string_view(it->second);
    }

    // Every datagram queued: a time request of a known node is answered to
    // its host's reply port, anything else dropped.
    void answer_time_requests() {
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t got =
                ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) return;  // drained (or a passing error: the next readiness tries again)
            const request_decode d = decode_time_request(std::span(buf.data(), static_cast<std::size_t>(got)));
            const auto key = d.fault == request_fault::none && d.request.id_utf8 ? key_of(d.request.id()) : std::nullopt;
            if (!key) {
                ++c_.time_ignored;
                continue;
            }
            nonce4 cnonce{};
            nonce4 tail{};
            random_bytes(cnonce);
            random_bytes(tail);
            const double answer_time = wall_now() - 0.000001 * static_cast<double>(d.request.elapsed_us);
            const time_answer ans = build_time_answer(d.request, answer_time, *key, cnonce, tail);
            from.sin_port = htons(opt_.reply_port);
            if (::sendto(udp_, ans.data(), ans.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from) ==
                static_cast<ssize_t>(ans.size())) {
                ++c_.time_answers;
            } else {
                ++c_.time_ignored;
            }
        }
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const auto i = static_cast<std::size_t>(fd);
            if (conns_.size() <= i) conns_.resize(i + 1);
            conns_[i] = std::make_unique<connection>();
            conns_[i]->fd = fd;
            watch(fd, EPOLLIN);
        }
    }

    void end(connection& c) {
        ++c_.sessions;
        if (c.at == connection::phase::block && c.block_bytes == UPLOAD_BLOCK_SIZE) ++c_.complete_blocks;
        const int fd = c.fd;
        ::close(fd);  // also takes it out of the epoll set
        conns_[static_cast<std::size_t>(fd)].reset();
    }

    // A control message that fails its check: the connection is closed
    // without a reply, as the station closes it.
    void refuse(connection& c) {
        ++c_.refused;
        end(c);
    }

    // Sends what is pending; false when the connection was ended.
    bool flush(connection& c) {
        while (!c.out.empty()) {
            const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    rewatch(c.fd, EPOLLIN | EPOLLOUT);
                    return true;
                }
                end(c);
                return false;
            }
            c.out.erase(c.out.begin(), c.out.begin() + w);
        }
        rewatch(c.fd, EPOLLIN);
        return true;
    }

    bool reply(connection& c, std::span<const std::uint8_t> bytes) {
        c.out.assign(bytes.begin(), bytes.end());
        return flush(c);
    }

    // Reads what the node sent; a control message is read to its exact
    // length, block bytes in large reads. Returns when the socket has no
    // more for now, or the connection ended.
    void receive(connection& c) {
        static std::array<std::uint8_t, 1 << 17> scratch{};  // a whole block in one read when it is there
        for (;;) {
            const bool block = c.at == connection::phase::block;
            const std::size_t need = c.at == connection::phase::request ? AUTH_REQ_SIZE : RTC_PACKET_SIZE;
            std::uint8_t* into = block ? scratch.data() : c.in.data() + c.have;
            const std::size_t room = block ? scratch.size() : need - c.have;
            const ssize_t r = ::recv(c.fd, into, room, 0);
            if (r == 0) return end(c);  // the node closed: the session is over
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR) continue;
                return end(c);
            }
            const auto got = static_cast<std::size_t>(r);
            if (block) {
                c.block_bytes += got;
                continue;
            }
            c.have += got;
            if (c.have < need) continue;  // the message is not complete yet
            c.have = 0;
            if (!(c.at == connection::phase::request ? on_request(c) : on_packet(c))) return;
        }
    }

    bool on_request(connection& c) {
        const auto req = decode_auth_request(std::span(c.in.data(), AUTH_REQ_SIZE));
        const auto key = req && req->id_utf8 ? key_of(req->id) : std::nullopt;
        if (!key) {
            refuse(c);
            return false;
        }
        nonce4 cnonce{};
        random_bytes(cnonce);
        random_bytes(c.nonce);
        c.key = *key;
        c.at = connection::phase::packet;
        return reply(c, build_challenge(*req, *key, cnonce, c.nonce));
    }

    bool on_packet(connection& c) {
        const auto pkt = decode_rtc_packet(std::span(c.in.data(), RTC_PACKET_SIZE));
        if (!pkt || pkt->id.empty() || key_of(pkt->id) != c.key || !verify_rtc_packet(*pkt, c.nonce, c.key)) {
            refuse(c);
            return false;
        }
        auto rec = rtc_mem_decode::decode(std::span<const std::uint8_t>(pkt->image));
        if (!rec) {
            refuse(c);
            return false;
        }
        // What every reply must carry: contact made, the sample time as the
        // last one, and the same interval in the tgt and cur triples.
        rec->set(rtc_f::init_contct_done, 1U);
        rec->set(rtc_f::last_time, rec->get(rtc_f::raw_time));
        for (const rtc_triple& t : {RTC_TGT, RTC_CUR}) {
            rec->set(t.hrs, 0U);
            rec->set(t.us_hr, US_PER_HOUR);
            rec->set(t.usecs, SLEEP_USECS);
        }
        c.at = connection::phase::block;
        return reply(c, rec->reply());
    }

    options opt_;
    std::map<std::string, std::string, std::less<>> keys_;
    int ep_ = -1, sig_ = -1, udp_ = -1, tcp_ = -1;
    bool stopping_ = false;
    std::vector<std::unique_ptr<connection>> conns_;  // by socket
    counts c_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        return floor_server(parse(argc, argv)).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "floor_server: %s\n", e.what());
        return 1;
    }
}
