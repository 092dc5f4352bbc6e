// The upload session: the read loop with authentication, the exchange of the
// retained memory and the reception of the measurement block; then the
// evaluation and storage of what arrived.
#include "device/read_socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/conf_in_force.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/spooler.h"
#include "device/upload_store.h"
#include "device/wake_sched.h"
#include "platform/sockets.h"
#include "proto/upload_proto.h"

namespace tsn {

namespace {

// Owns the connection's socket: takes it out of WORKER_SOCKETS before
// closing it, so the listener's shutdown never reaches a reused handle.
class worker_socket {
public:
    worker_socket(station& stn, platform::socket_handle s) noexcept : stn_(stn), s_(s) {}
    worker_socket(const worker_socket&) = delete;
    worker_socket& operator=(const worker_socket&) = delete;
    ~worker_socket() { close(); }
    platform::socket_handle get() const noexcept { return s_; }
    platform::socket_handle release() noexcept { return std::exchange(s_, platform::NO_SOCKET); }
    void close() noexcept {
        if (s_ == platform::NO_SOCKET) return;
        stn_.WORKER_SOCKETS.remove(s_);
        platform::close_socket(std::exchange(s_, platform::NO_SOCKET));
    }

private:
    station& stn_;
    platform::socket_handle s_;
};

// How the read loop ended, or that it goes on.
enum class step { go_on, end };

class session_reader {
public:
    session_reader(upload_session& s, platform::socket_handle conn, double time_out, session_clock::time_point deadline)
        : s_(s), conn_(conn), time_out_(time_out), deadline_(deadline) {}
    session_reader(const session_reader&) = delete;
    session_reader& operator=(const session_reader&) = delete;
    ~session_reader() {
        if (nonce_) s_.stn.NONCES.retire(*nonce_, s_.stn.now());
    }

    void run() {
        std::array<std::uint8_t, BUFSIZE> buf{};
        for (;;) {
            const std::optional<double> wait = wait_now();
            if (!wait) return;
            const platform::io_result r = platform::receive_within(conn_, buf, *wait);
            if (r.outcome == platform::socket_outcome::closed) return;  // the node closed the connection (outcome_ as it is)
            if (r.outcome != platform::socket_outcome::done) {
                socket_failure(r, "receive");
                return;
            }
            const std::span<const std::uint8_t> got(buf.data(), r.bytes);
            step next = step::go_on;
            switch (classify_read(got.size(), reply_sent_)) {
                case read_kind::auth_request:
                    next = on_request(got);
                    break;
                case read_kind::rtc_packet:
                    next = on_packet(got);
                    break;
                case read_kind::measurement:
                    s_.data.append(got, reply_sent_);
                    break;
            }
            if (next == step::end) return;
        }
    }

private:
    // How long the next read or send may wait: the read time-out, cut to what
    // is left of the session. None once the session has had its time: then
    // the node is treated as silent (reported here).
    std::optional<double> wait_now() {
        if (deadline_ == session_clock::time_point::max()) return time_out_;
        const double left = std::chrono::duration<double>(deadline_ - session_clock::now()).count();
        if (left > 0) return std::min(time_out_, left);
        timed_out();
        return std::nullopt;
    }

    // The node went silent, or its session had its time.
    void timed_out() {
        outcome_ = session_outcome::timed_out;
        if (session_clock::now() >= deadline_) {
            s_.local_log("Upload not complete within the session bound: connection closed");
        }
        fail(s_.stn.tx.base[msg::m0070]);
    }

    // A silent or broken connection: reported; other failures are thrown.
    void socket_failure(const platform::io_result& r, const char* what) {
        switch (r.outcome) {
            case platform::socket_outcome::timed_out:
                timed_out();
                break;
            case platform::socket_outcome::connection_lost:
                outcome_ = session_outcome::connection_lost;
                fail(s_.stn.tx.base[msg::m0120]);
                break;
            default:
                throw std::system_error(r.error, std::string("TCP: ") + what);
        }
    }

    // ca_id (ip + message: logged and added to the report.
    void fail(std::string_view message) {
        const std::string text = s_.ca_id + " (" + s_.ip + std::string(message);
        s_.local_log(text);
        s_.warn(text);
    }

    step send_all(std::span<const std::uint8_t> bytes) {
        const std::optional<double> wait = wait_now();
        if (!wait) return step::end;
        const platform::io_result r = platform::send_within(conn_, bytes, *wait);
        if (r.outcome == platform::socket_outcome::done) return step::go_on;
        socket_failure(r, "send");
        return step::end;
    }

    // The node named in a control message, with its key: none when the
    // message ends the session (reported here).
    std::optional<std::string> identify(const key_tag_sched& conf, const std::string& id, bool utf8) {
        const std::optional<std::string> tag = utf8 ? conf.get_tag(id) : std::nullopt;
        if (!tag) {
            const std::string text = "No tagname available for " + printable(id) + " (peer " + address_text(s_.peer) + ")";
            s_.local_log(text);
            s_.warn(text);
            s_.id_rejected = true;
            s_.save_data = false;
            outcome_ = session_outcome::unknown_node;
            return std::nullopt;
        }
        s_.ca_id = id;
        s_.tagname = *tag;
        s_.id_known = true;
        std::optional<std::string> key = conf.get_key(id);
        if (!key || key->size() < NODE_KEY_SIZE) {
            outcome_ = session_outcome::no_key;
            fail(s_.stn.tx.base[msg::m0140]);
            return std::nullopt;
        }
        return key;
    }

    step on_request(std::span<const std::uint8_t> got) {
        const auto req = decode_auth_request(got);
        if (!req) return step::end;  // cannot happen: the length was checked
        const auto conf = conf_in_force(s_.stn);
        const auto key = identify(*conf, req->id, req->id_utf8);
        if (!key) return step::end;
        // The challenge reply digests the node's nonce with the key in the
        // shape of the retained-memory packet's digest: a nonce this station
        // gave another connection would make the reply that connection's proof.
        if (s_.stn.NONCES.live(req->node_nonce, s_.stn.now())) {
            s_.local_log("Authentication request refused: its nonce is one this station issued to another connection");
            outcome_ = session_outcome::authentication_failed;
            fail(s_.stn.tx.base[msg::m0150]);
            return step::end;
        }
        nonce4 cnonce{};
        nonce4 nonce{};
        random_bytes(cnonce);
        random_bytes(nonce);
        const challenge_msg reply = build_challenge(*req, *key, cnonce, nonce);
        hold_nonce(nonce);
        if (send_all(reply) == step::end) return step::end;
        s_.data.reset();  // measurement data before a request is dropped
        return step::go_on;
    }

    step on_packet(std::span<const std::uint8_t> got) {
        const auto pkt = decode_rtc_packet(got);
        if (!pkt) return step::end;  // cannot happen: the length was checked
        const auto conf = conf_in_force(s_.stn);
        const auto key = identify(*conf, pkt->id, pkt->id_utf8);
        if (!key) return step::end;
        if (!nonce_ || !verify_rtc_packet(*pkt, *nonce_, *key)) {
            outcome_ = session_outcome::authentication_failed;
            fail(s_.stn.tx.base[msg::m0150]);
            return step::end;
        }
        s_.stn.UDP_TCP_STAT.connected(s_.ca_id, s_.stn.now());
        rtc_unpack_result unpacked = rtc_mem_unpack(std::span<const std::uint8_t>(pkt->image));
        if (!unpacked.ok()) throw std::runtime_error(unpacked.error);
        rtc_mem_decode rec = std::move(*unpacked.rec);

        const wake_result w =
            wake_sched(s_.stn, *conf, rec, wake_session{s_.ca_id, s_.tagname, s_.ip, s_.save_all, s_.save_data});
        if (!w.error.empty()) {
            outcome_ = session_outcome::refused;
            fail("): " + w.error);
            return step::end;
        }
        static_cast<wake_values&>(s_) = w;
        s_.msg += w.msg;
        for (const std::string& line : w.log) s_.local_log(line);
        for (const std::string& line : w.console) prt_spooler(s_.stn, line);
        s_.rtc_mem = rec;

        const auto reply = rec.reply();
        if (send_all(reply) == step::end) return step::end;
        reply_sent_ = true;
        s_.str_sts = local_time_text(s_.sample_ts, "%H:%M:%S");
        s_.str_lts = local_time_text(s_.last_ts, "%H:%M:%S");
        s_.data_obje.set_identity(s_.ca_id, s_.sample_ts);
        return step::go_on;
    }

    // The nonce of the latest challenge reply replaces the one before; both
    // stay known to the station (issued_nonces) while they may be reflected.
public:
    // How the session ended; complete or incomplete (by the block) when the
    // node closed the connection itself.
    session_outcome outcome() const noexcept {
        if (outcome_) return *outcome_;
        const bool whole = s_.rtc_mem && s_.data.length() == UPLOAD_BLOCK_SIZE && s_.data.complete();
        return whole ? session_outcome::complete : session_outcome::incomplete;
    }

private:
    void hold_nonce(const nonce4& nonce) {
        if (nonce_) s_.stn.NONCES.retire(*nonce_, s_.stn.now());
        s_.stn.NONCES.issue(nonce);
        nonce_ = nonce;
    }

    upload_session& s_;
    platform::socket_handle conn_;
    double time_out_;  // seconds each read and send waits for the node
    session_clock::time_point deadline_;  // the whole session ends here at the latest
    std::optional<nonce4> nonce_;  // of the last challenge reply sent
    bool reply_sent_ = false;      // the retained-memory reply went out: all further reads are data
    std::optional<session_outcome> outcome_;  // set where the session ends for a reason of its own
};

}  // namespace

void serve_upload(upload_session& s, platform::socket_handle conn, const std::string& predecessor,
                  const store_env& env, double time_out, session_clock::time_point deadline) {
    session_outcome outcome{};
    {
        worker_socket owned(s.stn, conn);
        session_reader reader(s, owned.get(), time_out, deadline);
        reader.run();
        outcome = reader.outcome();
    }
    s.stn.metrics.session_ended(outcome, s.stn.now() - s.local_ts);
    evaluate_upload(s, *conf_in_force(s.stn), predecessor, env);
}

void read_socket(station& stn, platform::socket_handle conn, const peer_address& peer,
                 const std::string& predecessor, session_clock::time_point deadline) {
    worker_socket owned(stn, conn);
    // Every failure of the worker, its session's making included, goes to
    // the fatal-error routine.
    std::optional<upload_session> s;
    try {
        s.emplace(stn, peer, false, stn.now());
        s->save_all = conf_in_force(stn)->aprt().get_save_all();
        serve_upload(*s, owned.release(), predecessor, store_env_of(stn), NODE_TIME_OUT, deadline);
    } catch (...) {
        my_raise(stn, std::current_exception(), "read_socket");
    }
    if (s && s->id_known) stn.UDP_TCP_STAT.unmark(s->ca_id);
    stn.LAST_TCP_END = stn.now();
}

}  // namespace tsn
