/*
 * Plays a simulated node's visits to the station over the network, singly or for a whole fleet. A
 * visit asks for the time by UDP, then authenticates on one TCP connection, sends the
 * retained-memory packet and the measurement block, and waits for the station's close. The steps
 * share one visit_result: each adds its timings, the last step done and, on failure, the stage and
 * text, and a failed step ends the upload. The clock won from the time answer becomes the record's
 * sample time unless the options set one. A fleet run first plans its visits and builds their
 * blocks, then lets worker threads carry them out.
 */
#include "visit.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/byte_view.h"
#include "common/digest.h"
#include "proto/time_msg.h"
#include "proto/upload_proto.h"
#include "story.h"
#include "synthetic_block.h"

namespace tsn::sim {

namespace {

// The system clock may jump when it is set, so it serves only as a time of day: for the clock
// offset and as the node's clock without a time answer. Durations and deadlines use mono_now.
double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Drawn anew for each message built, so two time requests of one visit differ even where their
// other fields are equal.
nonce4 fresh_nonce() {
    nonce4 n{};
    random_bytes(n);
    return n;
}

const char* fault_text(reply_fault f) {
    switch (f) {
        case reply_fault::none: return "none";
        case reply_fault::bad_length: return "wrong length";
        case reply_fault::id_mismatch: return "ID field not echoed";
        case reply_fault::digest_mismatch: return "digest does not match this node's key";
        case reply_fault::tail_mismatch: return "bytes 200..511 changed";
    }
    return "?";
}

// One request sent in this visit.
struct sent_request {
    std::uint32_t seq = 0;
    std::uint32_t elapsed_us = 0;
    // Kept whole because an answer is checked against the request it belongs to: its ID field and
    // seq must be repeated.
    time_request_msg bytes{};
    // Both clocks are read at the send: the monotonic one gives the latency, the wall clock the
    // offset to the station.
    double mono_sent = 0.0;
    double wall_sent = 0.0;
};

// Why an answer is not the one to a request: empty when it is.
std::string answer_problem(const answer_check& c, std::size_t length) {
    switch (c.fault) {
        case answer_fault::none: return {};
        case answer_fault::bad_length: return "time answer of " + std::to_string(length) + " bytes, not 52";
        case answer_fault::not_echoed: return "time answer does not repeat the request's ID field and seq";
        case answer_fault::digest_mismatch: return "time answer digest does not match this node's key";
    }
    return "?";
}

// The time request part; returns the node's clock (station time) at its end,
// or none.
std::optional<double> ask_time(const node_identity& node, const id_field& field, const visit_options& opt,
                               time_receiver& rx, udp_sender& sender, const station_addr& station, double visit_start,
                               time_part& t) {
    // The receiver is shared by the visits running at once and hands out answers by ID field. The
    // field is registered before the first send, so that a quick answer finds its waiter, and each
    // return below gives it up again.
    const std::string key_field(as_chars(field));
    rx.expect(key_field);
    std::vector<sent_request> sent;
    std::string last_problem;
    // Attempt n sends seq0 + n, so that each try can be told from the others; the sum wraps around
    // as unsigned arithmetic does.
    const std::uint32_t seq0 = opt.seq.value_or(opt.seed);
    for (int attempt = 0; attempt < opt.udp_tries; ++attempt) {
        sent_request req;
        req.seq = seq0 + static_cast<std::uint32_t>(attempt);
        // The cap keeps the cast within 32 bits: 5000 s would be 5e9 microseconds, above the
        // largest value of about 4.29e9, and is sent as 4e9.
        req.elapsed_us =
            opt.elapsed_us.value_or(static_cast<std::uint32_t>(std::min((mono_now() - visit_start) * 1e6, 4e9)));
        req.bytes = build_time_request(field, req.seq, req.elapsed_us, fresh_nonce());
        req.mono_sent = mono_now();
        req.wall_sent = wall_now();
        t.tries = attempt + 1;
        std::string why;
        // A send that fails ends the whole time part without further tries; only silence and
        // answers that do not fit lead to another attempt.
        if (!sender.send_to(station.udp, req.bytes, why)) {
            t.error = why;
            rx.forget(key_field);
            return std::nullopt;
        }
        sent.push_back(req);
        // Each attempt gets the full timeout. A wrong answer does not extend it: the loop goes on
        // waiting for the same deadline.
        const double deadline = mono_now() + opt.udp_timeout;
        while (auto ans = rx.wait(key_field, deadline)) {
            const double got = mono_now();
            // An answer is tried against each request sent so far, so one to the first request
            // that comes during the second attempt still counts, with the first one's seq, elapsed
            // time and send time.
            for (const auto& s : sent) {
                const answer_check c = check_time_answer(*ans, s.bytes, node.key);
                if (c.fault != answer_fault::none) {
                    last_problem = answer_problem(c, ans->size());
                    continue;
                }
                t.done = true;
                t.seq = s.seq;
                t.elapsed_us = s.elapsed_us;
                t.answer_time = c.answer_time;
                t.latency_s = got - s.mono_sent;
                const double elapsed_s = 0.000001 * static_cast<double>(s.elapsed_us);
                // The answer is taken to stand for the middle of the round trip, and the request's
                // elapsed time is added to it. With an answer of 1000, 2 s elapsed, sent at wall
                // time 1001 and 0.1 s latency, the offset is 1002 - 1001.05 = 0.95 s; positive
                // means the station's clock is ahead of this host's.
                t.clock_offset_s = t.answer_time + elapsed_s - (s.wall_sent + t.latency_s / 2.0);
                rx.forget(key_field);
                // The node's clock now: the station's time at reception plus what passed since.
                return t.answer_time + elapsed_s + (mono_now() - s.mono_sent) - t.latency_s / 2.0;
            }
            // Counted once for an answer that fits none of the requests, however many it was tried
            // against. The count also picks the error text below: zero means silence, more means
            // that something answered wrongly.
            ++t.rejected_answers;
        }
    }
    rx.forget(key_field);
    const std::string where = endpoint_text(station.udp) + " (UDP)";
    if (t.rejected_answers == 0) {
        // Silence: nothing listens there, a firewall drops the requests or
        // the answers (which come to the reply port of this host), or the
        // station took this for a repeated request of the node.
        t.error = "no station answered at " + where + " after " + std::to_string(t.tries) + " time request(s) in " +
                  seconds_text(opt.udp_timeout * t.tries) + "; is tsn_base running there, and are its UDP port " +
                  std::to_string(station.udp.port) + " and port " + std::to_string(rx.port()) +
                  " of this host (the answers) open? (A station also ignores a node's request that follows one "
                  "of the same node from another port: --src-port P sends from one port.)";
    } else {
        t.error = "no valid time answer from " + where + " after " + std::to_string(t.tries) + " request(s) of " +
                  seconds_text(opt.udp_timeout) + "; " + last_problem;
    }
    return std::nullopt;
}

// Sets only the texts. The outcome is left as it is, so a visit can be accepted and still carry an
// error, as with a faulty reply; run_visit weighs both.
void fail(visit_result& r, const char* stage, std::string why) {
    r.stage = stage;
    r.error = std::move(why);
}

// How the texts of a visit name one of the station's two replies.
struct reply_names {
    const char* stage;    // where a visit that fails here went wrong
    const char* reply;    // the reply, as the texts name it
    const char* no_reply;  // the station closed before any byte of it
};

constexpr reply_names CHALLENGE_REPLY{"auth", "challenge reply",
                                      "the station closed the connection without a challenge reply (no key for this "
                                      "ID?)"};
constexpr reply_names RECORD_REPLY{"record", "retained-memory reply",
                                   "the station closed the connection without the retained-memory reply"};

// What came of a message sent and its reply awaited.
enum class reply_status {
    got,       // all of the reply
    rejected,  // the station closed without a byte of it: r says so
    failed,    // anything else: r says what
};

struct reply_result {
    reply_status status = reply_status::failed;
    // Filled only when status is got; the bytes of a broken reply are merely counted in the error
    // text.
    bytes data;
};

// Sends msg, then awaits the station's reply of size bytes within timeout.
// took is set to the time from since to the reply's end (or its wait's).
reply_result exchange(tcp_link& link, std::span<const std::uint8_t> msg, std::size_t size, double timeout,
                      double since, const reply_names& names, double& took, visit_result& r) {
    reply_result out;
    // A failed send returns with the status failed and leaves took untouched, as no wait for a
    // reply took place.
    if (auto w = link.send_all(msg, timeout); w.status != io_status::ok) {
        fail(r, names.stage, w.why);
        return out;
    }
    auto got = link.recv_exact(size, timeout);
    took = mono_now() - since;
    // A close before the first byte is how the station turns a node down, so it alone counts as a
    // rejection. A close after some bytes is a broken reply and falls through to the last error
    // branch.
    if (got.status == io_status::closed && got.data.empty()) {
        r.outcome = visit_outcome::rejected;
        fail(r, names.stage, names.no_reply);
        out.status = reply_status::rejected;
    } else if (got.status == io_status::timeout) {
        fail(r, names.stage, std::string("no ") + names.reply + " within " + seconds_text(timeout));
    } else if (got.status != io_status::ok) {
        fail(r, names.stage,
             std::string(names.reply) + " of " + std::to_string(got.data.size()) + " bytes, then " +
                 (got.why.empty() ? std::string("the connection closed") : got.why));
    } else {
        out.status = reply_status::got;
        out.data = std::move(got.data);
    }
    return out;
}

// The authentication request and the challenge reply; the station's nonce
// for the packet's digest, or none (r says why).
std::optional<nonce4> authenticate(tcp_link& link, const node_identity& node, const id_field& field,
                                   double timeout, double since, visit_result& r) {
    std::array<std::uint8_t, NODE_DATA_SIZE_REQ> node_data{};
    random_bytes(node_data);
    const auth_request_msg req = build_auth_request(field, fresh_nonce(), node_data);
    const auto ch = exchange(link, req, CHALLENGE_SIZE, timeout, since, CHALLENGE_REPLY, r.session.challenge_s, r);
    if (ch.status != reply_status::got) return std::nullopt;
    // The nonce is handed on only after the reply has passed the check with the node's key, since
    // the digest of the next packet is built on it.
    const challenge_check cc = check_challenge(ch.data, req, node.key);
    if (cc.fault != reply_fault::none) {
        fail(r, "auth", std::string("challenge reply: ") + fault_text(cc.fault));
        return std::nullopt;
    }
    r.session.done = session_step::challenge;
    return cc.nonce;
}

// What the record takes from this visit beside its plan.
record_extras extras_of(const visit_options& opt, const prepared_block& block, const visit_result& r) {
    record_extras ex;
    ex.seed = opt.seed;
    ex.seq = r.time.seq;
    // The record reports the battery 0.01 V above the block's value, 3.21 for 3.20. r.vbat must
    // have been set before this call, as exchange_record does.
    ex.vbat = r.vbat + 0.01;
    ex.ap_rssi = block.summary[sv::AP_RSSI];
    ex.dev_tmp = block.summary[sv::Dev_Tmp];
    return ex;
}

// The retained-memory packet and its reply, checked; the image sent, or
// none (r says why).
std::optional<rtc_image> exchange_record(tcp_link& link, const node_identity& node, const id_field& field,
                                         const visit_options& opt, const prepared_block& block, double node_clock,
                                         const nonce4& nonce, double t0, visit_result& r) {
    r.vbat = block.summary[sv::Vdd3V3];
    r.block_set = opt.block_set;
    // A sample time from the options, such as a story's, wins over the node's clock.
    r.sent = plan_record(opt.record, opt.record.sample_time.value_or(node_clock));
    rtc_image image{};
    // Building the image can throw, for instance over the fields set by option. Caught here, that
    // is reported under the stage record; run_visit would file it under session.
    try {
        image = build_image(r.sent, extras_of(opt, block, r), opt.record.set_fields);
    } catch (const std::exception& e) {
        fail(r, "record", e.what());
        return std::nullopt;
    }
    rtc_packet_msg packet = build_rtc_packet(field, nonce, fresh_nonce(), image, node.key);
    // Flipping all bits of one byte is sure to make the digest differ from the right one, whatever
    // its value.
    if (opt.bad_digest) packet[RTC_DIGEST_OFFSET] ^= 0xFF;
    const double t = mono_now();
    // Set before the exchange, because the station may have taken the packet even when its reply
    // is lost.
    r.record_sent = true;
    const auto rep = exchange(link, packet, RTC_REPLY_SIZE, opt.tcp_timeout, t, RECORD_REPLY, r.session.record_s, r);
    if (rep.status == reply_status::rejected) r.session.session_s = mono_now() - t0;
    if (rep.status != reply_status::got) return std::nullopt;
    // Reaching this line with a bad digest means that the station sent a full reply. The outcome
    // then differs from the expected rejection, and the upload stops before the block.
    if (opt.bad_digest) {
        r.outcome = visit_outcome::accepted;
        fail(r, "record", "the station accepted a packet with a wrong digest");
        return std::nullopt;
    }
    if (const auto f = check_rtc_reply(rep.data, image); f != reply_fault::none) {
        fail(r, "reply", std::string("retained-memory reply: ") + fault_text(f));
        return std::nullopt;
    }
    rtc_image back{};
    std::copy(rep.data.begin(), rep.data.end(), back.begin());
    r.session.done = session_step::record;
    r.reply_image = back;
    // Faults found here do not stop the upload: they wait in r.reply until send_block has seen the
    // connection closed. Only a reply that fails the check above ends the session early.
    r.reply = examine_reply(image, back);
    return image;
}

// The measurement block (or its first opt.truncate bytes), then the close.
void send_block(tcp_link& link, const visit_options& opt, const prepared_block& block, double t0, visit_result& r) {
    session_part& s = r.session;
    const double timeout = opt.tcp_timeout;
    const std::vector<std::uint8_t>& bytes = block.bytes;
    // A truncate value beyond the block's size sends the whole block, without an error.
    const std::size_t n = std::min(bytes.size(), opt.truncate.value_or(bytes.size()));
    const double t = mono_now();
    if (auto w = link.send_all(std::span<const std::uint8_t>(bytes.data(), n), timeout); w.status != io_status::ok) {
        return fail(r, "block", w.why);
    }
    s.block_bytes = n;
    const double sent = mono_now();
    s.block_s = sent - t;
    s.done = session_step::block;
    // The close is part of the protocol here: a visit counts as accepted only once the station has
    // ended the connection in good order. The times are stored before the status is looked at, so
    // a timeout shows them too.
    auto fin = link.finish(timeout);
    const double end = mono_now();
    s.close_s = end - sent;
    s.session_s = end - t0;
    if (fin.status == io_status::timeout) {
        return fail(r, "close", "the station did not close the connection within " + seconds_text(timeout));
    }
    if (fin.status != io_status::ok) return fail(r, "close", fin.why);
    s.done = session_step::close;
    r.outcome = visit_outcome::accepted;
    // r.reply is set by exchange_record, which must have succeeded before this function is called.
    // Its faults come last, so they are reported only for a session that otherwise went through.
    if (!r.reply->faults.empty()) {
        std::string all;
        for (const auto& f : r.reply->faults) all += (all.empty() ? "" : "; ") + f;
        return fail(r, "reply", "retained-memory reply: " + all);
    }
}

// The upload session. Sets r.outcome, r.stage and r.error.
void upload(const node_identity& node, const id_field& field, const visit_options& opt, const prepared_block& block,
            double node_clock, const station_addr& station, visit_result& r) {
    const double t0 = mono_now();
    tcp_link link;
    std::string why;
    if (!link.connect(station.tcp, opt.tcp_timeout, why)) return fail(r, "connect", why);
    const double t = mono_now();
    r.session.connect_s = t - t0;
    r.session.done = session_step::connect;
    const auto nonce = authenticate(link, node, field, opt.tcp_timeout, t, r);
    if (!nonce) return;
    if (!exchange_record(link, node, field, opt, block, node_clock, *nonce, t0, r)) return;
    send_block(link, opt, block, t0, r);
}

}  // namespace

const char* outcome_text(visit_outcome o) noexcept {
    switch (o) {
        case visit_outcome::accepted: return "accepted";
        case visit_outcome::rejected: return "rejected";
        case visit_outcome::failed: return "failed";
    }
    return "?";
}

prepared_block prepare_block(const visit_options& opt) {
    measure_block b = opt.machine ? synthetic_block(opt.seed, *opt.machine) : synthetic_block(opt.seed);
    static_assert(std::tuple_size_v<decltype(b.summary)> == BLOCK_SUMMARY_VALUES);
    // Later settings win: the condition or the seed gives the values, vbat replaces the battery
    // voltage, and block_set can replace any value, that one included. An index outside the
    // summary makes at() throw; a negative one becomes a huge number in the cast and throws as
    // well.
    if (opt.vbat) b.summary[sv::Vdd3V3] = *opt.vbat;
    for (const auto& [index, value] : opt.block_set) b.summary.at(static_cast<std::size_t>(index)) = value;
    prepared_block p;
    p.summary = b.summary;
    p.bytes = pack_block(b);
    return p;
}

std::vector<prepared_block> prepare_blocks(const std::vector<visit_options>& opts, unsigned threads) {
    const std::size_t count = opts.size();
    std::vector<prepared_block> blocks(count);
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::atomic<std::size_t> next{0};
    auto build = [&] {
        // The counter gives out each index once, so the threads write to different elements of
        // blocks and need no lock, and the results keep the order of opts.
        for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) blocks[k] = prepare_block(opts[k]);
    };
    std::vector<std::thread> pool;
    // The calling thread builds too, so the pool has one thread less: 3 blocks with 8 threads
    // allowed make 2 in the pool plus the caller. With no blocks, no thread starts.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(build);
    build();
    for (auto& th : pool) th.join();
    return blocks;
}

std::vector<prepared_block> prepare_blocks(const visit_options& opt, std::size_t count, unsigned threads) {
    std::vector<visit_options> opts(count, opt);
    // The same seeds that plan_fleet gives to the nodes of the first round, so both lead to the
    // same blocks for equal options.
    for (std::size_t k = 0; k < count; ++k) opts[k].seed = opt.seed + static_cast<std::uint32_t>(k);
    return prepare_blocks(opts, threads);
}

visit_options story_options(const visit_options& opt, const story_visit& v) {
    visit_options o = opt;
    // The condition and the sample time always come from the story; the intervals and the clock
    // factor only fill what the options left open.
    o.machine = v.machine;
    o.record.sample_time = v.sample_time;
    if (!o.record.programmed_s) o.record.programmed_s = v.programmed_s;
    if (!o.record.actual_s) o.record.actual_s = v.actual_s;
    if (!o.record.clck_adj) o.record.clck_adj = v.clck_adj;
    return o;
}

visit_result run_visit(const node_identity& node, const visit_options& opt, const prepared_block& block,
                       time_receiver* rx, udp_sender& sender, const station_addr& station) {
    visit_result r;
    r.id = node.id;
    r.expected = opt.bad_digest ? visit_outcome::rejected : visit_outcome::accepted;
    const double start = mono_now();
    const auto field = make_id_field(node.id);
    if (!field) {
        fail(r, "setup", "ID '" + node.id + "' does not fit a 16-byte ID field");
        return r;
    }
    if (node.key.size() != NODE_KEY_SIZE) {
        fail(r, "setup", "key of " + std::to_string(node.key.size()) + " bytes, not 64");
        return r;
    }
    double node_clock = wall_now();
    bool time_failed = false;
    if (!opt.no_time && rx != nullptr) {
        const auto clock = ask_time(node, *field, opt, *rx, sender, station, start, r.time);
        if (clock) {
            node_clock = *clock;
        } else {
            time_failed = true;
            if (!opt.tcp_anyway) {
                fail(r, "time", r.time.error);
                r.visit_s = mono_now() - start;
                return r;
            }
            // Read again, because the failed tries have used up time since the first reading.
            node_clock = wall_now();
        }
    }
    try {
        upload(node, *field, opt, block, node_clock, station, r);
    } catch (const std::exception& e) {
        fail(r, "session", e.what());
    }
    r.visit_s = mono_now() - start;
    r.ok = r.error.empty() && r.outcome == r.expected;
    // The exchange that was rejected has left a stage and an error, so the test above gives false
    // even when the rejection was wanted; both are cleared here.
    if (r.outcome == visit_outcome::rejected && r.expected == visit_outcome::rejected) {
        // The rejection asked for: not a failure.
        r.ok = true;
        r.stage.clear();
        r.error.clear();
    }
    // Uploading without a time answer never makes the visit a success. An error of the upload
    // itself is kept, as it says more; the time error only fills an empty one.
    if (time_failed) {
        r.ok = false;
        if (r.error.empty()) {
            r.stage = "time";
            r.error = r.time.error + " (uploaded anyway)";
        }
    }
    return r;
}

namespace {

// Its index in the plan is also that of its block and of its result in run_fleet, so the three
// lists must stay in step.
struct planned_visit {
    std::size_t node;
    int round;
    visit_options opt;
};

// Every visit's node and options, in visit order; a story leaves out the
// visits of a node that has gone silent (counted in silent).
std::vector<planned_visit> plan_fleet(std::size_t nodes, const visit_options& opt, int rounds, const story_setup* story,
                                      std::size_t& silent) {
    std::vector<planned_visit> plan;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < nodes; ++i) {
            visit_options o = opt;
            // Numbered over all rounds, so no two visits share a seed until it wraps: with base
            // seed 1 and 5 nodes, node 3 in round 2 gets 1 + 2 * 5 + 3 = 14. Silent visits use up
            // their number too, which leaves the other seeds unchanged.
            o.seed = opt.seed + static_cast<std::uint32_t>(static_cast<std::size_t>(r) * nodes + i);
            if (story != nullptr) {
                const story_visit v = story_at(*story, static_cast<int>(i), r);
                if (v.silent) {
                    ++silent;
                    continue;
                }
                o = story_options(o, v);
            }
            plan.push_back({i, r, std::move(o)});
        }
    }
    return plan;
}

}  // namespace

fleet_result run_fleet(const std::vector<node_identity>& nodes, const visit_options& opt, int concurrency, int rounds,
                       time_receiver& rx, const station_addr& station, const story_setup* story) {
    fleet_result fr;
    fr.nodes = static_cast<int>(nodes.size());
    fr.rounds = rounds;
    // More workers than nodes would only wait for each other, since a node makes one visit at a
    // time: 8 asked for with 3 nodes gives 3.
    fr.concurrency = std::max(1, std::min(concurrency, fr.nodes));

    const std::vector<planned_visit> plan = plan_fleet(nodes.size(), opt, rounds, story, fr.silent);
    // Sized before any worker starts, so each can write its own element without a lock and no
    // element moves.
    fr.visits.resize(plan.size());

    struct node_slot {
        std::mutex busy;  // one visit of a node at a time
        // Kept for the whole run so that a node sends from one port in all rounds; a station
        // ignores a request that follows one of the same node from another port.
        udp_sender sender;
        bool open = false;
        std::string open_error;
    };
    // Held by pointer because a mutex can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<node_slot>> slots;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        slots.push_back(std::make_unique<node_slot>());
        slots.back()->open = slots.back()->sender.open(slots.back()->open_error);
    }

    const double p0 = mono_now();
    std::vector<visit_options> opts;
    opts.reserve(plan.size());
    for (const auto& p : plan) opts.push_back(p.opt);
    // All blocks are ready before the visits start, so their cost shows in prepare_s and does not
    // slow the uploads or count in wall_s.
    const std::vector<prepared_block> blocks = prepare_blocks(opts);
    fr.prepare_s = mono_now() - p0;

    // Visits [from, to) of the plan, concurrency at a time.
    auto run_span = [&](std::size_t from, std::size_t to) {
        std::atomic<std::size_t> next{from};
        auto worker = [&] {
            for (;;) {
                const std::size_t k = next.fetch_add(1);
                if (k >= to) return;
                const std::size_t ni = plan[k].node;
                node_slot& slot = *slots[ni];
                // Without a story, two workers can hold visits of one node from different rounds.
                // The lock keeps them apart but does not put them in order.
                std::lock_guard lk(slot.busy);
                visit_result& r = fr.visits[k];
                if (!slot.open) {
                    r.id = nodes[ni].id;
                    r.stage = "setup";
                    r.error = slot.open_error;
                    continue;
                }
                r = run_visit(nodes[ni], plan[k].opt, blocks[k], opt.no_time ? nullptr : &rx, slot.sender, station);
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < fr.concurrency; ++i) threads.emplace_back(worker);
        // The span returns only when all its visits are over; the story loop relies on this to
        // keep its rounds apart.
        for (auto& th : threads) th.join();
    };
    const double t0 = mono_now();
    double paused = 0.0;
    if (story == nullptr) {
        run_span(0, plan.size());
    } else {
        // Round by round, so that each node's uploads reach the station in
        // the order of their sample times; the station stores an upload
        // after its session, so the next round waits a moment for that.
        for (std::size_t from = 0; from < plan.size();) {
            // The plan is sorted by round, so a round is one unbroken stretch. The first entry
            // matches itself, so to always moves past from and the loop ends.
            std::size_t to = from;
            while (to < plan.size() && plan[to].round == plan[from].round) ++to;
            if (from > 0 && story->pause_s > 0) {
                // The pause is measured, not taken from pause_s, since a sleep may last longer
                // than asked; wall_s leaves it out.
                const double p1 = mono_now();
                std::this_thread::sleep_for(std::chrono::duration<double>(story->pause_s));
                paused += mono_now() - p1;
            }
            run_span(from, to);
            from = to;
        }
    }
    fr.wall_s = mono_now() - t0 - paused;
    fr.stray_answers = rx.stray();
    return fr;
}

}  // namespace tsn::sim
