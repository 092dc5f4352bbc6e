/*
 * Runs the sockets of simulated nodes: a UDP sender for time requests, a shared UDP receiver that
 * sorts answers by their first 16 bytes, and a TCP link whose transfers run against a deadline. A
 * node announces its field with expect(), sends its request, blocks in wait() and ends with
 * forget(). Meanwhile the receiver's thread fills the waiting entries, under the one mutex both
 * sides share. On the TCP side connect() comes first, then send_all() and recv_exact() as the
 * exchange needs, and finish() last.
 */
#include "sim_net.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/byte_view.h"
#include "platform/datagrams.h"

namespace tsn::sim {

namespace {

// "what: the system's text" of the last failed socket call.
std::string failure_text(const char* what) { return std::string(what) + ": " + platform::last_socket_error().code.message(); }

std::string failure_text(const char* what, const std::error_code& e) { return std::string(what) + ": " + e.message(); }

// Seconds left until deadline, at least 0.
double left_until(double deadline) { return std::max(0.0, deadline - mono_now()); }

}  // namespace

// The steady clock doesn't jump when the system time is set, so a deadline built from it stays
// true. Its zero point is arbitrary: use differences, not the value itself.
double mono_now() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

std::string endpoint_text(const platform::ipv4_endpoint& e) {
    return platform::ipv4_text(e.host) + ":" + std::to_string(e.port);
}

std::optional<platform::ipv4_endpoint> resolve_ipv4(const std::string& host, int port, std::string& why) {
    std::string lookup_why;
    const auto address = platform::resolve_ipv4(host, lookup_why);
    if (!address) {
        why = "cannot resolve host '" + host + "': " + lookup_why;
        return std::nullopt;
    }
    // The cast keeps the low 16 bits, so the caller must pass a port in 0..65535; 65537 would turn
    // into 1.
    return platform::ipv4_endpoint{*address, static_cast<std::uint16_t>(port)};
}

// ---- udp_sender ------------------------------------------------------------------

namespace {

// A UDP socket, bound to port on every local address unless bind is false
// (port 0: one the system chooses); an empty socket and why set when that
// fails. `use` names what the port is for, and `busy` is added when another
// program holds it.
platform::unique_socket open_udp(bool bind_port, int port, const char* use, const char* busy, std::string& why) {
    platform::unique_socket s(platform::open_socket(platform::socket_kind::datagram));
    if (!s) {
        why = failure_text("UDP socket");
        return s;
    }
    if (!bind_port) return s;
    if (!platform::bind_socket(s.get(), {platform::IPV4_ANY, static_cast<std::uint16_t>(port)})) {
        // The error is fetched before the message is built, as later calls could overwrite the
        // system's last error.
        const platform::socket_error e = platform::last_socket_error();
        const std::string what = "UDP port " + std::to_string(port) + " for " + use;
        why = e.outcome == platform::socket_outcome::address_in_use ? what + " is in use" + busy
                                                                     : failure_text(("binding " + what).c_str(), e.code);
        // Callers test the returned socket for success, so a failed bind must give back an empty
        // one, not the open but unbound s.
        return platform::unique_socket();
    }
    return s;
}

}  // namespace

bool udp_sender::open(std::string& why, int port) {
    socket_ = open_udp(port != 0, port, "time requests", "", why);
    return static_cast<bool>(socket_);
}

bool udp_sender::send_to(const platform::ipv4_endpoint& to, std::span<const std::uint8_t> data, std::string& why) {
    const platform::outgoing_datagram d{data, to};
    if (platform::send_datagrams(socket_.get(), {&d, 1}) != 1) {
        why = failure_text("sending the time request");
        return false;
    }
    return true;
}

// ---- time_receiver ---------------------------------------------------------------

time_receiver::~time_receiver() { stop(); }

namespace {

constexpr std::size_t RX_BATCH = 64;         // datagrams read per call
constexpr int RX_QUEUE_BYTES = 8 << 20;      // room for a fleet's answers at once
constexpr std::size_t ANSWER_ROOM = 4096;    // per datagram; longer ones are cut

}  // namespace

bool time_receiver::start(int port, std::string& why) {
    socket_ = open_udp(true, port, "time answers", " (another simulator running?)", why);
    if (!socket_) return false;
    // Read back from the socket because a requested port of 0 doesn't tell which one the system
    // chose.
    port_ = platform::local_endpoint(socket_.get()).value_or(platform::ipv4_endpoint{}).port;
    // The system may cap the size; a smaller queue only drops sooner.
    platform::set_receive_buffer(socket_.get(), RX_QUEUE_BYTES);
    // run() reads until the queue is empty; on a blocking socket that last read would hang the
    // thread, and stop() with it.
    platform::set_non_blocking(socket_.get(), true);
    stop_ = false;
    // Started last, since the thread uses the socket and stop_ at once. A running receiver must be
    // stopped before another start(): assigning to a joinable std::thread ends the program.
    thread_ = std::thread([this] { run(); });
    return true;
}

// The lock is released before the join, because run() needs it to see stop_; holding it would
// deadlock. The socket goes after the join, when the thread no longer uses it. A second call does
// no harm, so the destructor can follow an explicit stop(). Nodes blocked in wait() are not woken
// and stay until their deadline.
void time_receiver::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    socket_.reset();
}

void time_receiver::run() {
    std::vector<std::uint8_t> room(RX_BATCH * ANSWER_ROOM);
    std::array<platform::incoming_datagram, RX_BATCH> in{};
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        platform::poll_entry entry{socket_.get()};
        // The wait is limited so that stop_ is looked at again even when no datagram comes.
        if (platform::wait_any_readable({&entry, 1}, 50) <= 0) continue;
        for (;;) {  // until the queue is empty
            for (std::size_t i = 0; i < RX_BATCH; ++i) {
                // Slot i starts at i * 4096 in the shared buffer, slot 3 at 12288. The entries are
                // set up anew for each call because the previous one filled them in.
                in[i] = {std::span<std::uint8_t>(room.data() + i * ANSWER_ROOM, ANSWER_ROOM), 0, {}};
            }
            // Nothing there after all, or an ICMP error: back to waiting.
            const int got = platform::receive_datagrams(socket_.get(), in);
            if (got <= 0) break;
            std::lock_guard lk(mu_);
            for (int k = 0; k < got; ++k) {
                const platform::incoming_datagram& d = in[static_cast<std::size_t>(k)];
                const std::span<const std::uint8_t> data = d.room.first(d.length);
                // The size is tested first, as first(16) needs at least 16 bytes; anything shorter
                // counts as stray.
                const auto it = data.size() < 16 ? waiting_.end() : waiting_.find(std::string(as_chars(data.first(16))));
                if (it == waiting_.end()) {
                    ++stray_;
                    continue;
                }
                // Copied out, since the slot is reused by the next read.
                it->second.answers.emplace_back(data.begin(), data.end());
                it->second.arrived.notify_one();  // the one node this answer is for
            }
            // A batch that isn't full means the queue was drained: after 10 datagrams the thread
            // goes back to waiting, after 64 it reads again.
            if (static_cast<std::size_t>(got) < RX_BATCH) break;
        }
    }
}

void time_receiver::expect(const std::string& field) {
    std::lock_guard lk(mu_);
    // Creates the entry if there is none. Until it exists, an answer for this field is counted as
    // stray and lost, hence the call before sending.
    waiting_[field].answers.clear();
}

std::optional<bytes> time_receiver::wait(const std::string& field, double deadline) {
    std::unique_lock lk(mu_);
    // The reference is used across waits that release the lock, so forget() must not be called for
    // this field until wait() has returned.
    waiter& w = waiting_[field];
    for (;;) {
        // Checked before the deadline, so an answer already queued is returned even when time is
        // up.
        if (!w.answers.empty()) {
            bytes b = std::move(w.answers.front());
            w.answers.pop_front();
            return b;
        }
        // Computed anew on each pass, so a spurious wake-up doesn't extend the wait.
        const double left = deadline - mono_now();
        if (left <= 0.0) return std::nullopt;
        w.arrived.wait_for(lk, std::chrono::duration<double>(left));
    }
}

void time_receiver::forget(const std::string& field) {
    std::lock_guard lk(mu_);
    waiting_.erase(field);
}

std::size_t time_receiver::stray() const {
    std::lock_guard lk(mu_);
    return stray_;
}

// ---- tcp_link --------------------------------------------------------------------

bool tcp_link::connect(const platform::ipv4_endpoint& to, double timeout, std::string& why) {
    // The reset drops any earlier connection, so a link can connect again.
    socket_.reset(platform::open_socket(platform::socket_kind::stream));
    if (!socket_ || !platform::set_non_blocking(socket_.get(), true)) {
        why = failure_text("TCP socket");
        return false;
    }
    const platform::io_result r = platform::connect_within(socket_.get(), to, timeout);
    const std::string where = endpoint_text(to) + " (TCP)";
    if (r.outcome == platform::socket_outcome::timed_out) {
        why = "connecting: no answer from " + where + " within " + seconds_text(timeout) +
              "; is the station reachable, and is the port open?";
        return false;
    }
    if (r.error == std::errc::connection_refused) {
        why = "no station listens at " + where + ": the connection was refused; is tsn_base running there, and "
              "on this port?";
        return false;
    }
    if (r.outcome != platform::socket_outcome::done) {
        why = failure_text(("connecting to " + where).c_str(), r.error);
        return false;
    }
    return true;
}

io_result tcp_link::send_all(std::span<const std::uint8_t> data, double timeout, std::size_t chunk) {
    io_result r;
    // One deadline covers the whole transfer, not each write. With the default chunk, 128448 bytes
    // go out as 65536 and then 62912 if both writes are taken whole. chunk must be at least 1, or
    // the loop would make no progress.
    const double deadline = mono_now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(chunk, data.size() - done);
        const platform::io_result w = platform::send_within(socket_.get(), data.subspan(done, want), left_until(deadline));
        done += w.bytes;
        if (w.outcome == platform::socket_outcome::done) continue;
        if (w.outcome == platform::socket_outcome::timed_out) {
            r.status = io_status::timeout;
            r.why = "sending: the station took nothing for " + seconds_text(timeout);
            return r;
        }
        r.status = w.error == std::errc::broken_pipe || w.error == std::errc::connection_reset ? io_status::closed
                                                                                                : io_status::error;
        r.why = failure_text("sending", w.error);
        return r;
    }
    return r;
}

io_result tcp_link::recv_exact(std::size_t n, double timeout) {
    io_result r;
    const double deadline = mono_now() + timeout;
    std::array<std::uint8_t, 4096> buf{};
    while (r.data.size() < n) {
        // Capped at what is still missing, so bytes beyond n stay in the socket for the next call:
        // for n = 5000, at most 4096 and then 904.
        const std::size_t want = std::min(buf.size(), n - r.data.size());
        const platform::io_result got =
            platform::receive_within(socket_.get(), std::span(buf).first(want), left_until(deadline));
        switch (got.outcome) {
            case platform::socket_outcome::done:
                r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.bytes));
                continue;
            case platform::socket_outcome::closed:
                r.status = io_status::closed;
                return r;
            case platform::socket_outcome::timed_out:
                r.status = io_status::timeout;
                return r;
            default:
                // A reset by the station counts as its closing the connection.
                r.status = got.error == std::errc::connection_reset ? io_status::closed : io_status::error;
                r.why = failure_text("receiving", got.error);
                return r;
        }
    }
    return r;
}

io_result tcp_link::finish(double timeout) {
    platform::shutdown_sending(socket_.get());
    // Anything up to a large bound; the station should send nothing more.
    io_result r = recv_exact(1U << 20, timeout);
    // The meaning of recv_exact() is turned round here: ok means the full 1048576 bytes came,
    // which is an error, while a close with no data is the wanted end. Time-outs and other errors
    // pass through unchanged.
    if (r.status == io_status::ok || (r.status == io_status::closed && !r.data.empty())) {
        r.status = io_status::error;
        r.why = "the station kept sending after the block (" + std::to_string(r.data.size()) + " bytes)";
    } else if (r.status == io_status::closed) {
        r.status = io_status::ok;
    }
    return r;
}

}  // namespace tsn::sim
