// The UDP time service: checks, repeat table, answers, and the socket loop.
#include "device/udp_responder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/byte_view.h"
#include "common/clock.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/spooler.h"
#include "platform/datagrams.h"
#include "platform/sockets.h"

namespace tsn {

namespace {

constexpr int POLL_MS = 10;  // longest wait for a datagram: how soon the end of RUN_UDP is noticed

// A datagram that failed a check: the text to the event log, and a "!!" line
// with the bell on the console.
void warn(station& stn, const std::string& text) {
    put_log(stn, text);
    prt_spooler(stn, stn.style.paint(tone::strng, "!!\a " + text));
}

// A datagram socket, closed when the service ends by any path.
platform::unique_socket open_datagram_socket() {
    platform::unique_socket s(platform::open_socket(platform::socket_kind::datagram));
    if (!s) throw std::system_error(platform::last_socket_error().code, "UDP: socket");
    return s;
}

// Receive failures that say the socket itself is unusable: nothing later
// datagrams could change.
bool socket_broken(const std::error_code& code) noexcept {
    return code == std::errc::bad_file_descriptor || code == std::errc::not_a_socket ||
           code == std::errc::bad_address || code == std::errc::invalid_argument;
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
    // many, or -1 (platform::last_socket_error()).
    int receive(platform::socket_handle rx) {
        answers_ = 0;
        for (std::size_t i = 0; i < RX_BATCH; ++i) {
            in_[i] = {};
            in_[i].room = std::span<std::uint8_t>(bufs_.data() + i * UDP_BUF_SIZE, UDP_BUF_SIZE);
        }
        return platform::receive_datagrams(rx, in_);
    }

    // Datagram i as received; a datagram longer than UDP_BUF_SIZE is cut.
    std::span<const std::uint8_t> data(int i) const {
        const platform::incoming_datagram& d = in_[static_cast<std::size_t>(i)];
        return d.room.first(d.length);
    }
    const platform::ipv4_endpoint& sender(int i) const { return in_[static_cast<std::size_t>(i)].from; }

    // Queues an answer to the sender's host, on the nodes' answer port.
    void add_answer(const time_answer& a, const platform::ipv4_endpoint& sender, int tx_port) {
        const std::size_t k = answers_++;
        replies_[k] = a;
        out_[k] = {replies_[k], {sender.host, static_cast<std::uint16_t>(tx_port)}};
    }

    // Sends the queued answers; an answer that cannot be sent is passed to
    // failed(destination, error) and the rest are still sent.
    template <class on_fail>
    void send_answers(platform::socket_handle tx, on_fail&& failed) {
        std::size_t at = 0;
        while (at < answers_) {
            const int sent = platform::send_datagrams(tx, std::span(out_).subspan(at, answers_ - at));
            if (sent >= 0) {
                at += static_cast<std::size_t>(sent);
                continue;
            }
            const platform::socket_error e = platform::last_socket_error();
            if (e.outcome == platform::socket_outcome::interrupted) continue;
            failed(out_[at].to, e.code);
            ++at;
        }
        answers_ = 0;
    }

private:
    std::vector<std::uint8_t> bufs_;
    std::array<platform::incoming_datagram, RX_BATCH> in_{};
    std::array<time_answer, RX_BATCH> replies_{};
    std::array<platform::outgoing_datagram, RX_BATCH> out_{};
    std::size_t answers_ = 0;
};

}  // namespace

// ---- Pure parts -------------------------------------------------------------------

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

node_entry lookup_in_force(const station& stn, std::string_view id) {
    const auto conf = stn.cnf();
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

udp_time_service::udp_time_service(station& stn)
    : stn_(stn), lookup_([&stn](std::string_view id) { return lookup_in_force(stn, id); }) {}

udp_time_service::udp_time_service(station& stn, registry_lookup lookup) : stn_(stn), lookup_(std::move(lookup)) {}

std::optional<time_answer> udp_time_service::on_datagram(std::span<const std::uint8_t> data, const peer_address& from,
                                                         double t) {
    // The previous datagram is the last one received, whatever became of it.
    const bool same_bytes = has_prev_ && std::ranges::equal(data, prev_bytes_);
    const peer_address prev_from = prev_from_;
    prev_bytes_.assign(data.begin(), data.end());
    prev_from_ = from;
    has_prev_ = true;

    const request_decode d = decode_time_request(data);
    if (d.fault == request_fault::empty) {
        warn(stn_, stn_.tx.base[msg::m0370]);
        stn_.metrics.count(time_result::empty);
        return std::nullopt;
    }
    if (d.fault == request_fault::bad_length) {
        warn(stn_, fill(stn_.tx.base[msg::m0380], {static_cast<long long>(d.length)}));
        stn_.metrics.count(time_result::bad_length);
        return std::nullopt;
    }
    if (same_bytes) {
        warn(stn_, stn_.tx.base[msg::m0390]);
        stn_.metrics.count(time_result::repeated);
        return std::nullopt;
    }

    const time_request& req = d.request;
    const std::string id(req.id());
    const bool same_id = last_id_ == id;
    last_id_ = id;
    if (refuse_other_sender(id, from, same_id && prev_from != from, t)) {
        const std::string text =
            fill(stn_.tx.base[msg::m0400], {printable(id), address_text(prev_from), address_text(from)});
        put_log(stn_, text);
        prt_spooler(stn_, stn_.style.paint(tone::strng, "!!\a " + text + "\n") + "\n" +
                    printable(as_chars(data)));
        stn_.metrics.count(time_result::other_sender);
        return std::nullopt;
    }

    // Not registered: an ID that is not UTF-8 text cannot be. Such a request
    // names nobody the operator knows, so the sender is named as well.
    if (!req.id_utf8) {
        warn(stn_, fill(stn_.tx.base[msg::m0410], {printable(id)}) + " " + address_text(from));
        stn_.metrics.count(time_result::unknown_node);
        return std::nullopt;
    }
    const node_entry node = lookup_(id);
    if (!node.tag) {
        warn(stn_, fill(stn_.tx.base[msg::m0410], {printable(id)}) + " " + address_text(from));
        stn_.metrics.count(time_result::unknown_node);
        return std::nullopt;
    }
    if (!node.key || node.key->size() < NODE_KEY_SIZE) {
        warn(stn_, fill(stn_.tx.base[msg::m0420], {printable(id)}) + " " + address_text(from));
        stn_.metrics.count(time_result::no_key);
        return std::nullopt;
    }
    if (stn_.NONCES.live(req.nonce, t)) {
        warn(stn_, "UDP: time request of " + *node.tag + "(" + printable(id) + ") from " + address_text(from) +
                       " refused: its nonce is one this station issued to a TCP connection");
        stn_.metrics.count(time_result::reflected_nonce);
        return std::nullopt;
    }

    note_repeat(id, *node.tag, t, node.continuous ? REPEAT_WINDOW_CONT : REPEAT_WINDOW);

    const double elapsed = 0.000001 * static_cast<double>(req.elapsed_us);
    const double answer_time = t - elapsed;
    prt_spooler(stn_, fill("++ UDP: %s(ID=%s) %s, %s,%10d, %.3f, %s",
                     {*node.tag, id, ms_time_text(t, "%Y-%m-%d %H:%M:%S"), address_text(from),
                      static_cast<long long>(req.seq), elapsed, ms_time_text(answer_time, "%H:%M:%S")}));
    stn_.UDP_TCP_STAT.mark(id, t);
    stn_.metrics.count(time_result::answered);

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
    const std::string text = fill(stn_.tx.base[msg::m0430], {tag, id});
    prt_spooler(stn_, stn_.style.paint(tone::strng, "!!\a " + text));
    if (!e.logged) {
        put_log(stn_, text);
        e.logged = true;
    }
}

bool udp_time_service::refuse_other_sender(const std::string& id, const peer_address& from, bool other_sender,
                                           double t) {
    while (!refused_order_.empty() && t - refused_order_.front().first > REPEAT_WINDOW) {
        const auto& [when, key] = refused_order_.front();
        const auto it = refused_.find(key);
        // Gone since, or refused again later: nothing to forget here.
        if (it != refused_.end() && it->second == when) refused_.erase(it);
        refused_order_.pop_front();
    }
    if (!other_sender && refused_.empty()) return false;  // nearly every request: nothing to look up

    std::array<char, 8> port{};
    const auto port_end = std::to_chars(port.data(), port.data() + port.size(), from.port).ptr;
    refusal_key_.assign(id);
    refusal_key_ += '\0';  // an ID holds no NUL
    refusal_key_ += from.host;
    refusal_key_ += ':';
    refusal_key_.append(port.data(), port_end);

    bool refused_before = false;
    if (const auto it = refused_.find(refusal_key_); it != refused_.end()) {
        // A clock set back since the refusal counts as within the window.
        refused_before = t - it->second <= REPEAT_WINDOW;
        refused_.erase(it);
    }
    if (!other_sender || refused_before || refused_order_.size() >= OTHER_SENDER_REFUSALS_MAX) return false;
    refused_.emplace(refusal_key_, t);
    refused_order_.emplace_back(t, refusal_key_);
    return true;
}

// ---- The socket loop --------------------------------------------------------------

// Receive queue of the time service's socket, bytes.
constexpr int RX_QUEUE_BYTES = 8 << 20;

namespace {

// Binds the receive socket to the configured address and port, gives it a
// large queue and makes it non-blocking. False when the port is in use: then
// another station runs, and this one stops (told on the console).
bool open_receiver(station& stn, platform::socket_handle rx, const udp_config& cfg) {
    platform::ipv4_endpoint local{platform::IPV4_ANY, static_cast<std::uint16_t>(cfg.rx_port)};
    if (!cfg.host.empty()) {
        const auto host = platform::parse_ipv4(cfg.host);
        if (!host) throw std::invalid_argument("UDP: not an IPv4 address: " + printable(cfg.host));
        local.host = *host;
    }
    // No address reuse: a port in use means another station holds it.
    if (!platform::bind_socket(rx, local)) {
        const platform::socket_error e = platform::last_socket_error();
        if (e.outcome != platform::socket_outcome::address_in_use) throw std::system_error(e.code, "UDP: bind");
        int none = -1;
        stn.EXIT_CODE.compare_exchange_strong(none, EXIT_START_FAILED);
        stn.stop_station();
        prt_spooler(stn, "\n" + stn.style.paint(tone::strng, stn.tx.base[msg::m0360]) + "\n");
        std::this_thread::sleep_for(std::chrono::duration<double>(cfg.busy_wait));
        return false;
    }
    // Room for a burst: every node of a site may wake at the same slot.
    // The system may cap the size; a smaller queue only drops sooner.
    platform::set_receive_buffer(rx, RX_QUEUE_BYTES);
    if (!platform::set_non_blocking(rx, true)) {
        throw std::system_error(platform::last_socket_error().code, "UDP: non-blocking");
    }
    if (cfg.on_bound) {
        const auto bound = platform::local_endpoint(rx);
        if (!bound) throw std::system_error(platform::last_socket_error().code, "UDP: getsockname");
        cfg.on_bound(bound->port);
    }
    return true;
}

// Waits at most POLL_MS for a datagram; false when none came.
bool wait_readable(platform::socket_handle rx) {
    platform::poll_entry entry{rx};
    const int ready = platform::wait_any_readable({&entry, 1}, POLL_MS);
    if (ready < 0) throw std::system_error(platform::last_socket_error().code, "UDP: poll");
    return ready > 0;
}

// A receive that failed: nothing queued, a peer that reset, or a failure of
// one receive are shown and passed over; a broken socket throws.
void receive_failed(station& stn, const platform::socket_error& e) {
    if (e.outcome == platform::socket_outcome::would_block || e.outcome == platform::socket_outcome::interrupted) {
        return;
    }
    if (e.outcome == platform::socket_outcome::connection_lost) {
        prt_spooler(stn, stn.style.paint(tone::strng, "!!\a UDP: Disconnected by remote peer\n"));
        return;
    }
    if (socket_broken(e.code)) throw std::system_error(e.code, "UDP: receive");
    warn(stn, "UDP: receive failed: " + e.code.message());
}

// Answers time requests while RUN_UDP is set, a batch at a time.
void serve_requests(station& stn, platform::socket_handle rx, platform::socket_handle tx, const udp_config& cfg) {
    udp_time_service service(stn);
    datagram_batch batch;
    bool drained = true;  // the last receive left the queue empty
    while (stn.RUN_UDP) {
        if (drained && !wait_readable(rx)) continue;
        const int got = batch.receive(rx);
        if (got < 0) {
            drained = true;
            receive_failed(stn, platform::last_socket_error());
            continue;
        }
        drained = static_cast<std::size_t>(got) < RX_BATCH;

        // In the order received: the checks compare each datagram with the
        // one before it.
        for (int i = 0; i < got; ++i) {
            const platform::ipv4_endpoint& sender = batch.sender(i);
            const double t = stn.now();
            const auto answer = service.on_datagram(batch.data(i), peer_of(sender), t);
            if (answer) batch.add_answer(*answer, sender, cfg.tx_port);
        }
        batch.send_answers(tx, [&stn](const platform::ipv4_endpoint& to, const std::error_code& error) {
            warn(stn, "UDP: answer to " + address_text(peer_of(to)) + " not sent: " + error.message());
        });
    }
}

}  // namespace

void udp_serve(station& stn, const udp_config& cfg) {
    try {
        const platform::unique_socket rx = open_datagram_socket();
        const platform::unique_socket tx = open_datagram_socket();  // not bound: answers leave from a port the system chooses
        if (!open_receiver(stn, rx.get(), cfg)) return;
        prt_spooler(stn, now_text(stn) + " UDP Responder starting\n");
        serve_requests(stn, rx.get(), tx.get(), cfg);
    } catch (...) {
        my_raise(stn, std::current_exception(), "udp_responder");
    }
}

void udp_responder(station& stn) { udp_serve(stn, udp_config{}); }

}  // namespace tsn
