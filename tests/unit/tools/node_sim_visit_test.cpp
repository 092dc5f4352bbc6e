// tsn_node_sim's visits against a stand-in station on loopback ports that the
// system chooses: the stand-in answers time requests and serves upload
// sessions with the station's own message codecs, and can misbehave on
// purpose, so that each check of the simulated node is seen to catch what it
// is there for. Time-outs here only bound a failing case; no assertion is
// about how long anything took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "node_record.h"
#include "platform/datagrams.h"
#include "platform/sockets.h"
#include "proto/rtc_mem.h"
#include "proto/time_msg.h"
#include "proto/upload_proto.h"
#include "report.h"
#include "sim_net.h"
#include "story.h"
#include "visit.h"

namespace tsn::sim {
namespace {

// Each value but none makes stand_in break the protocol at one point: the two time_ values act in
// serve_udp, the others in session. The value is fixed at construction, so the station's threads
// read it without a lock.
enum class misbehave {
    none,
    time_wrong_key,      // time answers made with another key
    time_silent,         // no time answers
    no_challenge,        // closes the connection after the request
    challenge_wrong_key, // challenge digest made with another key
    accept_any_digest,   // replies to a packet whatever its digest
    change_tail,         // changes the node's bytes 200..511 in the reply
    keep_sending,        // sends a byte after the block
};

// A key is 64 copies of one letter: key_of(0) is all 'a', key_of(20) all 'u'. The nodes here use n
// from 0 to 5, so key_of(20) and key_of(21), the wrong keys of stand_in, differ from every node's
// key.
std::string key_of(int n) { return std::string(64, static_cast<char>('a' + n)); }

using platform::socket_handle;
using platform::socket_outcome;
using platform::unique_socket;

// How long the stand-in waits for each read from a node.
constexpr double STAND_IN_WAIT = 5.0;

// The stand-in station.
class stand_in {
public:
    // Both sockets are bound here and not in start, so that addr() is known before the threads
    // run. Port 0 lets the system choose, and local_endpoint reads the choice back. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    stand_in(std::map<std::string, std::string> keys, misbehave how) : keys_(std::move(keys)), how_(how) {
        udp_.reset(platform::open_socket(platform::socket_kind::datagram));
        tcp_.reset(platform::open_socket(platform::socket_kind::stream));
        EXPECT_TRUE(platform::bind_socket(udp_.get(), {platform::IPV4_LOOPBACK, 0}));
        // Without this, a receive that finds nothing after all could hold serve_udp where it does
        // not look at stop_.
        EXPECT_TRUE(platform::set_non_blocking(udp_.get(), true));
        EXPECT_TRUE(platform::bind_socket(tcp_.get(), {platform::IPV4_LOOPBACK, 0}));
        EXPECT_TRUE(platform::listen_on(tcp_.get(), 64));
        addr_.udp = platform::local_endpoint(udp_.get()).value_or(platform::ipv4_endpoint{});
        addr_.tcp = platform::local_endpoint(tcp_.get()).value_or(platform::ipv4_endpoint{});
    }
    // The order matters: serve_tcp appends to workers_, so its thread is joined before workers_ is
    // walked, and after that the list needs no lock. The joinable tests cover a station that was
    // not started.
    ~stand_in() {
        stop_ = true;
        if (udp_thread_.joinable()) udp_thread_.join();
        if (tcp_thread_.joinable()) tcp_thread_.join();
        for (auto& t : workers_) t.join();
    }
    // Call it once, after the time receiver has started, since its port is not known before.
    // reply_port_ is written ahead of the threads' creation, which makes it visible to them
    // without a lock.
    void start(int reply_port) {
        reply_port_ = reply_port;
        udp_thread_ = std::thread([this] { serve_udp(); });
        tcp_thread_ = std::thread([this] { serve_tcp(); });
    }
    const station_addr& addr() const { return addr_; }
    std::vector<std::size_t> block_sizes() {
        std::lock_guard lk(mu_);
        std::vector<std::size_t> sizes;
        for (const auto& b : blocks_) sizes.push_back(b.size());
        return sizes;
    }
    // The blocks received, in the order their sessions ended.
    std::vector<bytes> blocks() {
        std::lock_guard lk(mu_);
        return blocks_;
    }
    // The source port of every time request received.
    std::vector<int> request_ports() {
        std::lock_guard lk(mu_);
        return request_ports_;
    }

private:
    // The wait is bounded so that both serving loops return to their test of stop_ even when no
    // traffic comes; otherwise the destructor's joins could hang.
    static bool readable(socket_handle s) {
        platform::poll_entry e{s};
        return platform::wait_any_readable({&e, 1}, 20) > 0;
    }

    void serve_udp() {
        while (!stop_) {
            if (!readable(udp_.get())) continue;
            std::array<std::uint8_t, 4096> buf{};
            platform::incoming_datagram d{buf, 0, {}};
            if (platform::receive_datagrams(udp_.get(), {&d, 1}) != 1 || d.length == 0) continue;
            {
                std::lock_guard lk(mu_);
                // Recorded before any test of the content, so a request that time_silent leaves
                // unanswered is listed too, and a repeated request gives a second entry.
                request_ports_.push_back(d.from.port);
            }
            if (how_ == misbehave::time_silent) continue;
            const auto dec = decode_time_request(std::span<const std::uint8_t>(buf.data(), d.length));
            if (dec.fault != request_fault::none) continue;
            const auto it = keys_.find(std::string(dec.request.id()));
            if (it == keys_.end()) continue;
            const std::string key = how_ == misbehave::time_wrong_key ? key_of(20) : it->second;
            // The answer time is set back by the node's elapsed time, so that adding the two gives
            // 1.7e9 whenever the request was made. With elapsed_us at 250000 the answer says
            // 1699999999.75, and 0.25 s more is 1.7e9 again, as the table test checks.
            const auto ans = build_time_answer(dec.request, 1.7e9 - 1e-6 * dec.request.elapsed_us, key, {1, 2, 3, 4},
                                               {5, 6, 7, 8});
            // The answer goes to the sender's host but to the receiver's port, not to the port the
            // request came from: a udp_sender sends the requests and the time_receiver collects
            // the answers.
            const platform::outgoing_datagram out{ans, {d.from.host, static_cast<std::uint16_t>(reply_port_)}};
            platform::send_datagrams(udp_.get(), {&out, 1});
        }
    }

    void serve_tcp() {
        while (!stop_) {
            if (!readable(tcp_.get())) continue;
            platform::ipv4_endpoint peer;
            unique_socket c(platform::accept_connection(tcp_.get(), peer));
            if (!c) continue;
            std::lock_guard lk(mu_);
            // A thread for each connection keeps a fleet's simultaneous visits from waiting for
            // one another. The raw handle is released from c and wrapped again inside the thread,
            // so the session owns the connection, which closes when session returns.
            workers_.emplace_back([this, s = c.release()] { session(unique_socket(s)); });
        }
    }

    // TCP may deliver a message in pieces, so this adds up receives until room is full. It gives
    // false on a time-out, an error or the peer's close. STAND_IN_WAIT bounds each receive, not
    // the whole message.
    static bool read_exact(socket_handle s, std::span<std::uint8_t> room) {
        std::size_t got = 0;
        while (got < room.size()) {
            const platform::io_result r = platform::receive_within(s, room.subspan(got), STAND_IN_WAIT);
            if (r.outcome != socket_outcome::done) return false;
            got += r.bytes;
        }
        return true;
    }

    static void send(socket_handle s, std::span<const std::uint8_t> b) { platform::send_within(s, b, STAND_IN_WAIT); }

    // Plays the station's half of one upload: request in, challenge out, packet in, reply out,
    // then the block until the node stops sending. A return before the reply drops the connection
    // and leaves blocks_ alone, so blocks_ has entries just for sessions that got as far as the
    // reply.
    void session(unique_socket fd) {
        auth_request_msg req{};
        if (!read_exact(fd.get(), req)) return;
        if (how_ == misbehave::no_challenge) return;
        const auto ar = decode_auth_request(req);
        const std::string key = keys_.at(ar->id);
        const nonce4 nonce{9, 9, 9, 9};
        const auto ch = build_challenge(*ar, how_ == misbehave::challenge_wrong_key ? key_of(21) : key, {1, 1, 1, 1}, nonce);
        send(fd.get(), ch);
        rtc_packet_msg pm{};
        if (!read_exact(fd.get(), pm)) return;
        const auto pk = decode_rtc_packet(pm);
        // Closing without a reply is how a packet is turned down. A node that sent a bad digest on
        // purpose counts this as success, rejected with ok true; under accept_any_digest the
        // session goes on and the node must fail the visit at stage "record".
        if (!verify_rtc_packet(*pk, nonce, key) && how_ != misbehave::accept_any_digest) return;
        auto un = rtc_mem_unpack(std::span<const std::uint8_t>(pk->image));
        if (!un.ok()) return;
        auto& rec = *un.rec;
        // The initial clock adjustment, as the station makes it.
        rec.set(rtc_f::init_contct_done, 1U);
        rec.set(rtc_f::last_time, rtc_number(rec.get(rtc_f::raw_time)));
        // Both triples get the same values. The 180000000 in usecs is what the node reports as
        // sleep_s 180.0 in the table test; 3600000000 is the microseconds of an hour and still
        // fits an unsigned 32-bit value.
        for (const rtc_triple& t : {RTC_TGT, RTC_CUR}) {
            rec.set(t.hrs, 0U);
            rec.set(t.us_hr, 3600000000U);
            rec.set(t.usecs, 180000000U);
        }
        rec.set(rtc_f::def_hrs, 23U);
        rec.set(rtc_f::def_us_hr, 3600000000U);
        rec.set(rtc_f::def_usecs, 3600000000U);
        rec.set(rtc_f::clck_adj, 1.0);
        rec.set(rtc_f::clck_adj0, 0.0);
        rec.set(rtc_f::tadj_init, 0U);
        auto reply = rec.reply();
        // Byte 300 lies within the 200..511 that the node expects back unchanged. Flipping a bit
        // alters it whatever it held; writing a fixed value could happen to match.
        if (how_ == misbehave::change_tail) reply[300] ^= 0x01;
        send(fd.get(), reply);
        bytes block;
        std::array<std::uint8_t, 4096> buf{};
        // The loop uses no announced length: the block ends when a receive delivers nothing more,
        // so blocks of 0 and 1000 bytes are taken as readily as whole ones.
        for (;;) {
            const platform::io_result r = platform::receive_within(fd.get(), buf, STAND_IN_WAIT);
            if (r.outcome != socket_outcome::done) break;
            block.insert(block.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        }
        if (how_ == misbehave::keep_sending) send(fd.get(), std::vector<std::uint8_t>{'x'});
        // The lock is taken only now, with the network waiting done, so that sessions do not hold
        // each other up.
        std::lock_guard lk(mu_);
        blocks_.push_back(std::move(block));
    }

    std::map<std::string, std::string> keys_;
    misbehave how_;
    unique_socket udp_, tcp_;
    station_addr addr_;
    int reply_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread udp_thread_, tcp_thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<bytes> blocks_;
    std::vector<int> request_ports_;
};

// ok and outcome are independent: a refused bad digest is rejected yet ok, while a bad digest let
// through is accepted yet not ok. An empty block_bytes means that the row makes no claim about
// blocks, not that none arrived.
struct visit_case {
    const char* name;
    misbehave how;
    bool bad_digest;
    std::optional<std::size_t> truncate;
    bool ok;
    const char* outcome;
    const char* stage;       // of a visit that is not ok
    const char* error_part;  // of its error
    std::optional<std::size_t> block_bytes;  // the stand-in received
};

TEST(NodeSimVisit, AgainstAStandInTable) {
    const visit_case cases[] = {
        {"normal", misbehave::none, false, std::nullopt, true, "accepted", "", "", 128448},
        {"truncated block", misbehave::none, false, 1000, true, "accepted", "", "", 1000},
        {"empty block", misbehave::none, false, 0, true, "accepted", "", "", 0},
        {"wrong digest rejected", misbehave::none, true, std::nullopt, true, "rejected", "", "", std::nullopt},
        {"wrong digest accepted", misbehave::accept_any_digest, true, std::nullopt, false, "accepted", "record",
         "accepted a packet with a wrong digest", std::nullopt},
        {"time answer with another key", misbehave::time_wrong_key, false, std::nullopt, false, "failed", "time",
         "digest does not match", std::nullopt},
        {"no time answer", misbehave::time_silent, false, std::nullopt, false, "failed", "time",
         "no station answered at 127.0.0.1:", std::nullopt},
        {"no challenge", misbehave::no_challenge, false, std::nullopt, false, "rejected", "auth",
         "without a challenge reply", std::nullopt},
        {"challenge with another key", misbehave::challenge_wrong_key, false, std::nullopt, false, "failed", "auth",
         "digest does not match", std::nullopt},
        {"reply changes the node's bytes", misbehave::change_tail, false, std::nullopt, false, "failed", "reply",
         "bytes 200..511 changed", std::nullopt},
        {"station sends after the block", misbehave::keep_sending, false, std::nullopt, false, "failed", "close",
         "kept sending", 128448},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Station, receiver and sender are new for each row, so no request, answer or block
        // carries over. The station is built before the receiver but started after it, since start
        // needs the receiver's port.
        stand_in st({{"SIM0001", key_of(0)}}, c.how);
        time_receiver rx;
        std::string why;
        ASSERT_TRUE(rx.start(0, why)) << why;
        st.start(rx.port());
        udp_sender sender;
        ASSERT_TRUE(sender.open(why)) << why;
        visit_options o;
        o.record.state = node_state::first;
        o.bad_digest = c.bad_digest;
        o.truncate = c.truncate;
        o.udp_timeout = 0.5;
        o.udp_tries = 2;
        o.tcp_timeout = 5.0;
        o.vbat = 2.9;
        // Two values set by index. They are expected back in visit_json, where the indices have
        // become the strings "41" and "51".
        o.block_set = {{41, 0.0}, {51, 2000001.0}};
        const prepared_block block = prepare_block(o);
        const auto r = run_visit({"SIM0001", key_of(0)}, o, block, &rx, sender, st.addr());
        rx.stop();
        EXPECT_EQ(r.ok, c.ok) << r.stage << ": " << r.error;
        EXPECT_STREQ(outcome_text(r.outcome), c.outcome);
        EXPECT_EQ(r.stage, c.stage);
        // For the rows with an empty error_part find returns 0, so this passes whatever the error
        // says; the stage compared above must still be empty there.
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        if (c.block_bytes) {
            const auto sizes = st.block_sizes();
            ASSERT_EQ(sizes.size(), 1U);
            EXPECT_EQ(sizes[0], *c.block_bytes);
            EXPECT_EQ(r.session.block_bytes, *c.block_bytes);
        }
        if (c.how == misbehave::none && !c.bad_digest) {
            EXPECT_TRUE(r.time.done);
            EXPECT_EQ(r.time.answer_time + 1e-6 * r.time.elapsed_us, 1.7e9);
            ASSERT_TRUE(r.reply.has_value());
            EXPECT_EQ(r.reply->branch, "initial");
            EXPECT_EQ(r.reply->sleep_s, 180.0);
            EXPECT_TRUE(r.reply->faults.empty());
            EXPECT_EQ(r.vbat, 2.9);
            EXPECT_EQ(r.sent.last_time, 0.0);
            const auto blocks = st.blocks();
            ASSERT_EQ(blocks.size(), 1U);
            const auto n = static_cast<std::ptrdiff_t>(blocks[0].size());
            // Stops the test before std::equal, which reads as many bytes of the prepared block as
            // arrived and would run past its end if more came.
            ASSERT_LE(blocks[0].size(), block.bytes.size());
            EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), block.bytes.begin()) &&
                        n == static_cast<std::ptrdiff_t>(c.block_bytes.value_or(block.bytes.size())))
                << "the prepared block, or as much of it as asked, is what goes out";
            const auto sent = visit_json(r)["sent"];
            EXPECT_EQ(sent["vbat"], 2.9);
            EXPECT_EQ(sent["block_set"], (nlohmann::json{{"41", 0.0}, {"51", 2000001.0}}));
        }
    }
}

// count nodes named prefix0, prefix1, ..., a stand-in station that knows
// their keys, and the shared time receiver, started; visit options for
// loopback.
struct stand_in_fleet {
    std::map<std::string, std::string> keys;
    std::vector<node_identity> nodes;
    std::unique_ptr<stand_in> station;
    time_receiver rx;
    bool ready = false;
    visit_options opt;

    // The receiver has to run before the station can be started with its port. If that fails,
    // ready stays false and the station's threads are not started, so a test asserts ready before
    // it uses the fleet.
    stand_in_fleet(const std::string& prefix, int count) {
        for (int n = 0; n < count; ++n) {
            const std::string id = prefix + std::to_string(n);
            keys[id] = key_of(n);
            nodes.push_back({id, key_of(n)});
        }
        station = std::make_unique<stand_in>(keys, misbehave::none);
        std::string why;
        ready = rx.start(0, why);
        EXPECT_TRUE(ready) << why;
        if (ready) station->start(rx.port());
        opt.udp_timeout = 2.0;
        opt.tcp_timeout = 5.0;
    }
};

TEST(NodeSimVisit, FleetSharesOneReceiver) {
    stand_in_fleet f("FLT", 6);
    ASSERT_TRUE(f.ready);
    visit_options o = f.opt;
    o.seed = 40;
    o.block_set = {{51, 2000001.0}};
    const auto fr = run_fleet(f.nodes, o, 3, 2, f.rx, f.station->addr());
    f.rx.stop();
    ASSERT_EQ(fr.visits.size(), 12U);
    EXPECT_EQ(fr.concurrency, 3);
    // Visits are listed round by round: with six nodes, k = 7 is the second round of FLT1, seed
    // 47.
    for (std::size_t k = 0; k < fr.visits.size(); ++k) {
        const auto& v = fr.visits[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(v.id, f.nodes[k % f.nodes.size()].id);
        EXPECT_TRUE(v.ok) << v.stage << ": " << v.error;
        EXPECT_TRUE(v.time.done);
        EXPECT_EQ(v.time.seq, 40U + k) << "each visit has its own seed";
        EXPECT_EQ(v.block_set, o.block_set);
    }
    // Visit k sends the block of seed 40 + k with the values set, as one
    // upload of that seed would: the blocks built before the fleet started
    // are the ones the visits send, each once.
    auto got = f.station->blocks();
    std::vector<bytes> want;
    for (std::uint32_t k = 0; k < 12; ++k) {
        visit_options one = o;
        one.seed = 40 + k;
        want.push_back(prepare_block(one).bytes);
        EXPECT_EQ(fr.visits[k].vbat, prepare_block(one).summary[0]);
    }
    // Three visits run at a time, so blocks arrive in no fixed order. After sorting both lists, a
    // missing, doubled or altered block still shows.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << got.size() << " blocks received";
}

// A fleet with a story: the silent node's late visits are left out, every
// other visit sends the story's block and sample time, and each node's
// uploads go in the order of their sample times.
TEST(NodeSimVisit, FleetTellsItsStory) {
    stand_in_fleet f("STY", 3);
    ASSERT_TRUE(f.ready);
    visit_options o = f.opt;
    o.seed = 60;
    // The first three values repeat the seed, node count and round count given to the fleet, so
    // that story_at below tells the visits the fleet made.
    const story_setup story{60, 3, 5, 1800.0, 1766188800.0};
    const auto fr = run_fleet(f.nodes, o, 3, 5, f.rx, f.station->addr(), &story);
    f.rx.stop();
    EXPECT_EQ(fr.silent, 2U) << "the last node's rounds 3 and 4";
    ASSERT_EQ(fr.visits.size(), 13U);
    std::map<std::string, double> last_sample;
    std::vector<bytes> want;
    // k counts just the visits made, since fr.visits has no entry for a silent one, while the seed
    // counts every slot. The last visit, node 1 in round 4, is k = 12 but has seed 60 + 3 * 4 + 1
    // = 73.
    std::size_t k = 0;
    for (int r = 0; r < 5; ++r) {
        for (int n = 0; n < 3; ++n) {
            const story_visit told = story_at(story, n, r);
            if (told.silent) continue;
            SCOPED_TRACE(k);
            const auto& v = fr.visits[k++];
            EXPECT_EQ(v.id, f.nodes[static_cast<std::size_t>(n)].id);
            EXPECT_TRUE(v.ok) << v.stage << ": " << v.error;
            EXPECT_EQ(v.sent.raw_time, told.sample_time);
            EXPECT_EQ(v.vbat, told.machine.vbat);
            // operator[] starts a new node at 0.0, so its first visit needs just a positive time,
            // and later ones a time after the one before.
            EXPECT_GT(v.sent.raw_time, last_sample[v.id]);
            last_sample[v.id] = v.sent.raw_time;
            visit_options one = o;
            one.seed = 60 + static_cast<std::uint32_t>(3 * r + n);
            want.push_back(prepare_block(story_options(one, told)).bytes);
        }
    }
    auto got = f.station->blocks();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << got.size() << " blocks received";
    EXPECT_EQ(fleet_json(fr)["silent"], 2);
}

// With no station at the address, the visit says so, naming the address,
// the port and the protocol it tried and what to check, and fails at the
// stage where nothing answered.
TEST(NodeSimVisit, NoStationThereIsNamed) {
    // A port that was free a moment ago, on TCP and UDP: nothing listens there.
    std::uint16_t port = 0;
    {
        const unique_socket s(platform::open_socket(platform::socket_kind::stream));
        ASSERT_TRUE(s && platform::bind_socket(s.get(), {platform::IPV4_LOOPBACK, 0}));
        port = platform::local_endpoint(s.get()).value_or(platform::ipv4_endpoint{}).port;
    }
    const station_addr nobody{{platform::IPV4_LOOPBACK, port}, {platform::IPV4_LOOPBACK, port}};
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // With no_time set the visit skips the time request, so the TCP connection is the first thing
    // to fail. Otherwise the UDP tries fail first, 2 of 0.2 s each, which makes the 0.4 s in the
    // message.
    struct silent_case {
        bool no_time;
        const char* stage;
        std::string error;
    };
    const silent_case cases[] = {
        {false, "time", "no station answered at " + at + " (UDP) after 2 time request(s) in 0.4 s; is tsn_base running there"},
        {true, "connect", "no station listens at " + at + " (TCP): the connection was refused; is tsn_base running there"},
    };
    visit_options o;
    o.udp_timeout = 0.2;
    o.udp_tries = 2;
    o.tcp_timeout = 2.0;
    const prepared_block block = prepare_block(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        time_receiver rx;
        std::string why;
        ASSERT_TRUE(rx.start(0, why)) << why;
        udp_sender sender;
        ASSERT_TRUE(sender.open(why)) << why;
        o.no_time = c.no_time;
        const auto r = run_visit({"SIM0001", key_of(0)}, o, block, &rx, sender, nobody);
        rx.stop();
        EXPECT_FALSE(r.ok);
        EXPECT_STREQ(outcome_text(r.outcome), "failed");
        EXPECT_EQ(r.stage, c.stage);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_FALSE(r.session.started());
    }
}

// A node sends its time requests from a fixed port when asked to, visit
// after visit; a port that is taken fails the opening of the sender.
TEST(NodeSimVisit, TimeRequestsLeaveFromTheFixedPort) {
    stand_in st({{"SIM0001", key_of(0)}}, misbehave::none);
    time_receiver rx;
    std::string why;
    ASSERT_TRUE(rx.start(0, why)) << why;
    st.start(rx.port());
    // A port the system has just chosen is free.
    int port = 0;
    {
        const unique_socket s(platform::open_socket(platform::socket_kind::datagram));
        ASSERT_TRUE(s && platform::bind_socket(s.get(), {platform::IPV4_ANY, 0}));
        port = platform::local_endpoint(s.get()).value_or(platform::ipv4_endpoint{}).port;
    }
    visit_options o;
    o.udp_timeout = 2.0;
    o.tcp_timeout = 5.0;
    const prepared_block block = prepare_block(o);
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit);
        // Declared inside the loop so that it is destroyed at the end of a pass; the second pass
        // then shows that the port can be opened again.
        udp_sender sender;  // a new run of the simulator, the same port
        ASSERT_TRUE(sender.open(why, port)) << why;
        const auto r = run_visit({"SIM0001", key_of(0)}, o, block, &rx, sender, st.addr());
        EXPECT_TRUE(r.ok) << r.stage << ": " << r.error;
        EXPECT_EQ(r.time.tries, 1);

        udp_sender second;
        EXPECT_FALSE(second.open(why, port)) << "the port is the first sender's";
        EXPECT_NE(why.find("UDP port " + std::to_string(port) + " for time requests is in use"), std::string::npos)
            << why;
    }
    rx.stop();
    // One request a visit, both from the chosen port. These are the source ports the station saw,
    // so the check does not rest on what the sender reports. A second try in either visit would
    // add a third entry.
    EXPECT_EQ(st.request_ports(), (std::vector<int>{port, port}));
}

}  // namespace
}  // namespace tsn::sim
