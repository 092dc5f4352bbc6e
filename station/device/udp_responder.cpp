// The UDP time service: checks, repeat table, answers, and the socket loop.
#include "device/udp_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "common/byte_view.h"
#include "common/clock.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/spooler.h"

namespace tsn {

namespace {

constexpr int POLL_MS = 10;  // longest wait for a datagram: how soon the end of RUN_UDP is noticed

std::uint32_t le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A datagram that failed a check: the text to the event log, and a "!!" line
// with the bell on the console.
void warn(const std::string& text) {
    put_log(text);
    prt_spooler(std::string(con::esc_strng) + "!!\a " + text + std::string(con::esc_norm));
}

// One socket, closed when the service ends by any path.
class socket_fd {
public:
    socket_fd() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "UDP: socket");
    }
    ~socket_fd() { ::close(fd_); }
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string host_text(const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host) == nullptr) return "?";
    return host;
}

// Receive errors that say the socket itself is unusable: nothing later
// datagrams could change.
bool socket_broken(int err) noexcept {
    return err == EBADF || err == ENOTSOCK || err == EFAULT || err == EINVAL;
}

// Datagrams read from the socket in one call, and the answers to them sent
// in one call: under a burst (a whole site waking at one slot) the service
// makes two system calls per RX_BATCH requests instead of three per request,
// so it keeps up with the requests as they arrive.
constexpr std::size_t RX_BATCH = 64;

class datagram_batch {
public:
    datagram_batch() : bufs_(RX_BATCH * UDP_BUF_SIZE) {}

    // Reads up to RX_BATCH queued datagrams without waiting. Returns how
    // many, or -1 with errno set.
    int receive(int fd) {
        answers_ = 0;
        for (std::size_t i = 0; i < RX_BATCH; ++i) {
            in_iov_[i] = {bufs_.data() + i * UDP_BUF_SIZE, UDP_BUF_SIZE};
            in_[i] = {};
            in_[i].msg_hdr.msg_iov = &in_iov_[i];
            in_[i].msg_hdr.msg_iovlen = 1;
            in_[i].msg_hdr.msg_name = &senders_[i];
            in_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        return ::recvmmsg(fd, in_.data(), RX_BATCH, MSG_DONTWAIT, nullptr);
    }

    // Datagram i as received; a datagram longer than UDP_BUF_SIZE is cut.
    std::span<const std::uint8_t> data(int i) const {
        const auto k = static_cast<std::size_t>(i);
        return {bufs_.data() + k * UDP_BUF_SIZE, std::min<std::size_t>(in_[k].msg_len, UDP_BUF_SIZE)};
    }
    const sockaddr_in& sender(int i) const { return senders_[static_cast<std::size_t>(i)]; }

    // Queues an answer to the sender's host, on the nodes' answer port.
    void add_answer(const time_answer& a, const sockaddr_in& sender, int tx_port) {
        const std::size_t k = answers_++;
        replies_[k] = a;
        dests_[k] = sender;
        dests_[k].sin_port = htons(static_cast<std::uint16_t>(tx_port));
        out_iov_[k] = {replies_[k].data(), replies_[k].size()};
        out_[k] = {};
        out_[k].msg_hdr.msg_iov = &out_iov_[k];
        out_[k].msg_hdr.msg_iovlen = 1;
        out_[k].msg_hdr.msg_name = &dests_[k];
        out_[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }

    // Sends the queued answers; an answer that cannot be sent is passed to
    // failed(destination, errno) and the rest are still sent.
    template <class on_fail>
    void send_answers(int fd, on_fail&& failed) {
        std::size_t at = 0;
        while (at < answers_) {
            const int sent = ::sendmmsg(fd, out_.data() + at, static_cast<unsigned>(answers_ - at), 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                failed(dests_[at], errno);
                ++at;
            } else {
                at += static_cast<std::size_t>(sent);
            }
        }
        answers_ = 0;
    }

private:
    std::vector<std::uint8_t> bufs_;
    std::array<mmsghdr, RX_BATCH> in_{};
    std::array<iovec, RX_BATCH> in_iov_{};
    std::array<sockaddr_in, RX_BATCH> senders_{};
    std::array<time_answer, RX_BATCH> replies_{};
    std::array<mmsghdr, RX_BATCH> out_{};
    std::array<iovec, RX_BATCH> out_iov_{};
    std::array<sockaddr_in, RX_BATCH> dests_{};
    std::size_t answers_ = 0;
};

}  // namespace

// ---- Pure parts -------------------------------------------------------------------

request_decode decode_time_request(std::span<const std::uint8_t> data) noexcept {
    request_decode d;
    d.length = data.size();
    if (data.empty()) {
        d.fault = request_fault::empty;
        return d;
    }
    if (data.size() != TIME_REQ_SIZE) {
        d.fault = request_fault::bad_length;
        return d;
    }
    time_request& r = d.request;
    std::copy(data.begin(), data.end(), r.bytes.begin());
    const auto id_end = r.bytes.begin() + ID_FIELD_SIZE;
    r.id_size = static_cast<std::size_t>(std::find(r.bytes.begin(), id_end, std::uint8_t{0}) - r.bytes.begin());
    r.id_utf8 = is_valid_utf8(r.id());
    r.seq = le32(r.bytes.data() + 16);
    r.elapsed_us = le32(r.bytes.data() + 20);
    std::copy_n(r.bytes.begin() + 24, 4, r.nonce.begin());
    return d;
}

time_answer build_time_answer(const time_request& req, double answer_time, std::string_view key,
                              const nonce4& cnonce, const nonce4& tail) {
    if (key.size() < NODE_KEY_SIZE) throw std::invalid_argument("node key shorter than 64 bytes");
    time_answer a{};
    std::copy_n(req.bytes.begin(), 20, a.begin());
    const auto bits = std::bit_cast<std::uint64_t>(answer_time);
    for (std::size_t i = 0; i < 8; ++i) a[20 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    std::copy(cnonce.begin(), cnonce.end(), a.begin() + 28);

    std::array<std::uint8_t, ID_FIELD_SIZE + 4 + 4 + KEY_WINDOW_SIZE> input{};
    auto out = std::copy_n(req.bytes.begin(), ID_FIELD_SIZE, input.begin());
    out = std::copy(req.nonce.begin(), req.nonce.end(), out);
    out = std::copy(cnonce.begin(), cnonce.end(), out);
    const std::string_view window = key.substr(key_window(req.seq), KEY_WINDOW_SIZE);
    std::transform(window.begin(), window.end(), out, [](char c) { return static_cast<std::uint8_t>(c); });
    const md5_digest digest = md5(std::span<const std::uint8_t>(input));
    std::copy(digest.begin(), digest.end(), a.begin() + 32);
    std::copy(tail.begin(), tail.end(), a.begin() + 48);
    return a;
}

std::string address_text(const udp_peer& p) { return "('" + p.host + "', " + std::to_string(p.port) + ")"; }

std::string ms_time_text(double t, const char* pattern) {
    if (!std::isfinite(t)) throw std::domain_error("time is not a finite number");
    // To the microsecond first, so that .123 is not shown as .122.
    double whole = std::floor(t);
    long long us = std::llround((t - whole) * 1e6);
    if (us >= 1000000) {
        whole += 1.0;
        us -= 1000000;
    }
    const long long ms = us / 1000;
    std::string text = local_time_text(whole, pattern);
    text += '.';
    text += static_cast<char>('0' + ms / 100);
    text += static_cast<char>('0' + ms / 10 % 10);
    text += static_cast<char>('0' + ms % 10);
    return text;
}

node_entry lookup_in_force(std::string_view id) {
    const auto conf = cnf();
    if (!conf) throw std::logic_error("no configuration in force");
    node_entry e;
    e.tag = conf->get_tag(id);
    if (!e.tag) return e;
    e.key = conf->get_key(id);
    if (!e.key) return e;
    e.continuous = conf->is_cont_by_id(id).on;
    return e;
}

// ---- Checks and answers -----------------------------------------------------------

udp_time_service::udp_time_service(registry_lookup lookup) : lookup_(std::move(lookup)) {}

std::optional<time_answer> udp_time_service::on_datagram(std::span<const std::uint8_t> data, const udp_peer& from,
                                                         double t) {
    // The previous datagram is the last one received, whatever became of it.
    const bool same_bytes = has_prev_ && std::ranges::equal(data, prev_bytes_);
    const udp_peer prev_from = prev_from_;
    prev_bytes_.assign(data.begin(), data.end());
    prev_from_ = from;
    has_prev_ = true;

    const request_decode d = decode_time_request(data);
    if (d.fault == request_fault::empty) {
        warn(T_base()[msg::m0370]);
        return std::nullopt;
    }
    if (d.fault == request_fault::bad_length) {
        warn(fill(T_base()[msg::m0380], {static_cast<long long>(d.length)}));
        return std::nullopt;
    }
    if (same_bytes) {
        warn(T_base()[msg::m0390]);
        return std::nullopt;
    }

    const time_request& req = d.request;
    const std::string id(req.id());
    const bool same_id = last_id_ == id;
    last_id_ = id;
    if (same_id && prev_from != from) {
        const std::string text =
            fill(T_base()[msg::m0400], {printable(id), address_text(prev_from), address_text(from)});
        put_log(text);
        prt_spooler(std::string(con::esc_strng) + "!!\a " + text + "\n" + std::string(con::esc_norm) + "\n" +
                    printable(as_chars(data)));
        return std::nullopt;
    }

    // Not registered: an ID that is not UTF-8 text cannot be. Such a request
    // names nobody the operator knows, so the sender is named as well.
    if (!req.id_utf8) {
        warn(fill(T_base()[msg::m0410], {printable(id)}) + " " + address_text(from));
        return std::nullopt;
    }
    const node_entry node = lookup_(id);
    if (!node.tag) {
        warn(fill(T_base()[msg::m0410], {printable(id)}) + " " + address_text(from));
        return std::nullopt;
    }
    if (!node.key || node.key->size() < NODE_KEY_SIZE) {
        warn(fill(T_base()[msg::m0420], {printable(id)}) + " " + address_text(from));
        return std::nullopt;
    }

    note_repeat(id, *node.tag, t, node.continuous ? REPEAT_WINDOW_CONT : REPEAT_WINDOW);

    const double elapsed = 0.000001 * static_cast<double>(req.elapsed_us);
    const double answer_time = t - elapsed;
    prt_spooler(fill("++ UDP: %s(ID=%s) %s, %s,%10d, %.3f, %s",
                     {*node.tag, id, ms_time_text(t, "%Y-%m-%d %H:%M:%S"), address_text(from),
                      static_cast<long long>(req.seq), elapsed, ms_time_text(answer_time, "%H:%M:%S")}));
    UDP_TCP_STAT.mark(id, t);

    nonce4 cnonce{};
    nonce4 tail{};
    fresh_random(cnonce, tail);
    return build_time_answer(req, answer_time, *node.key, cnonce, tail);
}

void udp_time_service::fresh_random(nonce4& cnonce, nonce4& tail) {
    static_assert(RANDOM_POOL_SIZE % 8 == 0);
    if (random_used_ == RANDOM_POOL_SIZE) {
        random_bytes(random_pool_);
        random_used_ = 0;
    }
    // Each byte is handed out once, then overwritten with the next refill.
    std::copy_n(random_pool_.begin() + static_cast<std::ptrdiff_t>(random_used_), 4, cnonce.begin());
    std::copy_n(random_pool_.begin() + static_cast<std::ptrdiff_t>(random_used_) + 4, 4, tail.begin());
    random_used_ += 8;
}

void udp_time_service::note_repeat(const std::string& id, const std::string& tag, double t, double window) {
    while (!repeats_by_first_.empty() && t - repeats_by_first_.begin()->first > window) {
        repeats_.erase(repeats_by_first_.begin()->second);
        repeats_by_first_.erase(repeats_by_first_.begin());
    }
    const auto it = repeats_.find(id);
    if (it == repeats_.end()) {
        repeats_.emplace(id, repeat_entry{t, 1, false});
        repeats_by_first_.emplace(t, id);
        return;
    }
    repeat_entry& e = it->second;
    ++e.count;
    if (e.count < REPEAT_WARN_COUNT) return;
    const std::string text = fill(T_base()[msg::m0430], {tag, id});
    prt_spooler(std::string(con::esc_strng) + "!!\a " + text + std::string(con::esc_norm));
    if (!e.logged) {
        put_log(text);
        e.logged = true;
    }
}

// ---- The socket loop --------------------------------------------------------------

// Receive queue of the time service's socket, bytes.
constexpr int RX_QUEUE_BYTES = 8 << 20;

void udp_serve(const udp_config& cfg) {
    try {
        const socket_fd rx;
        const socket_fd tx;  // not bound: answers leave from a port the system chooses

        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(cfg.rx_port));
        if (cfg.host.empty()) {
            local.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (::inet_pton(AF_INET, cfg.host.c_str(), &local.sin_addr) != 1) {
            throw std::invalid_argument("UDP: not an IPv4 address: " + printable(cfg.host));
        }
        // No address reuse: a port in use means another station holds it.
        if (::bind(rx.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int err = errno;
            if (err != EADDRINUSE) throw std::system_error(err, std::generic_category(), "UDP: bind");
            stop_station();
            prt_spooler("\n" + std::string(con::esc_strng) + T_base()[msg::m0360] + std::string(con::esc_norm) + "\n");
            sleep_s(cfg.busy_wait);
            return;
        }
        // Room for a burst: every node of a site may wake at the same slot.
        // The system may cap the size; a smaller queue only drops sooner.
        const int rx_queue = RX_QUEUE_BYTES;
        if (::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rx_queue, sizeof rx_queue) != 0) {
            ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &rx_queue, sizeof rx_queue);
        }
        const int flags = ::fcntl(rx.get(), F_GETFL, 0);
        if (flags < 0 || ::fcntl(rx.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "UDP: non-blocking");
        }
        if (cfg.on_bound) {
            sockaddr_in bound{};
            socklen_t len = sizeof bound;
            if (::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
                throw std::system_error(errno, std::generic_category(), "UDP: getsockname");
            }
            cfg.on_bound(ntohs(bound.sin_port));
        }
        prt_spooler(now_text() + " UDP Responder starting\n");

        udp_time_service service;
        datagram_batch batch;
        bool drained = true;  // the last receive left the queue empty
        while (RUN_UDP) {
            if (drained) {
                pollfd pfd{rx.get(), POLLIN, 0};
                const int ready = ::poll(&pfd, 1, POLL_MS);
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    throw std::system_error(errno, std::generic_category(), "UDP: poll");
                }
                if (ready == 0) continue;
            }

            const int got = batch.receive(rx.get());
            if (got < 0) {
                drained = true;
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
                if (err == ECONNRESET || err == ECONNREFUSED) {
                    prt_spooler(std::string(con::esc_strng) + "!!\a UDP: Disconnected by remote peer\n" +
                                std::string(con::esc_norm));
                    continue;
                }
                if (socket_broken(err)) throw std::system_error(err, std::generic_category(), "UDP: receive");
                warn("UDP: receive failed: " + std::system_category().message(err));
                continue;
            }
            drained = static_cast<std::size_t>(got) < RX_BATCH;

            // In the order received: the checks compare each datagram with
            // the one before it.
            for (int i = 0; i < got; ++i) {
                const sockaddr_in& sender = batch.sender(i);
                const double t = now();
                const udp_peer from{host_text(sender), ntohs(sender.sin_port)};
                const auto answer = service.on_datagram(batch.data(i), from, t);
                if (answer) batch.add_answer(*answer, sender, cfg.tx_port);
            }
            batch.send_answers(tx.get(), [&cfg](const sockaddr_in& to, int err) {
                warn("UDP: answer to " + address_text({host_text(to), cfg.tx_port}) +
                     " not sent: " + std::system_category().message(err));
            });
        }
    } catch (...) {
        my_raise(std::current_exception(), "udp_responder");
    }
}

void udp_responder() { udp_serve(udp_config{}); }

}  // namespace tsn
