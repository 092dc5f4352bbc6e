// Whole upload sessions over TCP on 127.0.0.1: a node built from the
// protocol codec talks to the station's session; the replies, the stored
// file, the report and the worker's end duties are checked. Sessions that a
// peer ends badly (unknown or undecodable ID, wrong digest, packet
// first, silence, reset) are reported and leave the station running.
#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "common/clock.h"
#include "config/conf_parser.h"
#include "core/fatal.h"
#include "device/read_socket.h"
#include "device/upload_store.h"
#include "device/wake_sched.h"
#include "platform/sockets.h"
#include "proto/upload_proto.h"
#include "queued_texts.h"
#include "station_tree.h"
#include "synthetic_block.h"
#include "under_wine.h"

namespace tsn::testing {
namespace {

constexpr double T = T0_TOKYO;  // 2024-03-14 10:00:00 in Tokyo
const std::string NAME = "20240314100000";

using platform::socket_handle;
using platform::socket_outcome;

// Every wait of the node's side is bounded, so that a station that never
// answers fails the test instead of hanging it.
constexpr double NODE_WAIT = 10.0;

// A connected pair of TCP sockets on 127.0.0.1: the node's end and the
// station's, which the session under test takes over and closes.
struct tcp_pair {
    platform::unique_socket node;
    socket_handle station = platform::NO_SOCKET;
    int port = 0;  // the node's
};

tcp_pair connect_pair() {
    tcp_pair p;
    const platform::unique_socket listening(platform::open_socket(platform::socket_kind::stream));
    EXPECT_TRUE(listening && platform::bind_socket(listening.get(), {platform::IPV4_LOOPBACK, 0}) &&
                platform::listen_on(listening.get(), 1));
    const platform::ipv4_endpoint at = platform::local_endpoint(listening.get()).value_or(platform::ipv4_endpoint{});
    p.node.reset(platform::open_socket(platform::socket_kind::stream));
    EXPECT_TRUE(platform::connect_to(p.node.get(), at));
    platform::ipv4_endpoint peer;
    p.station = platform::accept_connection(listening.get(), peer);
    EXPECT_NE(p.station, platform::NO_SOCKET);
    p.port = peer.port;
    return p;
}

void send_bytes(socket_handle s, std::span<const std::uint8_t> b) {
    ASSERT_EQ(platform::send_within(s, b, NODE_WAIT).outcome, socket_outcome::done);
}

// Reads until n bytes came or the station closed; what came.
std::vector<std::uint8_t> recv_bytes(socket_handle s, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::size_t got = 0;
    while (got < n) {
        const platform::io_result r = platform::receive_within(s, std::span(b).subspan(got), NODE_WAIT);
        if (r.outcome != socket_outcome::done) break;
        got += r.bytes;
    }
    b.resize(got);
    return b;
}

// True when the station closes its end of the connection without sending
// anything more.
bool closed_by_station(socket_handle s) {
    std::uint8_t c = 0;
    return platform::receive_within(s, {&c, 1}, NODE_WAIT).outcome == socket_outcome::closed;
}

// Ends the node's sending, then true when the station closes its end without
// sending anything more.
bool station_closed(socket_handle s) {
    platform::shutdown_sending(s);
    return closed_by_station(s);
}

class session_test : public station_test {
public:
    void SetUp() override {
        station_test::SetUp();
        stn.style = COLOUR_STYLES;
        stn.CLK_PARAMS = clock_params{1.1, 0.9, 1, -1.0, 60, 3600, 0.1, false};
        make_station("north,A01\nsouth,A02\n", {"A01"}, "SCHED30, disable\nFILE_TYPE, summary_csv\nDATA_SYNC, off\n");
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, sink_.out_sink(), sink_.err_sink()));
        key_ = key_bytes("A01", 1).substr(16);
        block_ = pack_block(sim::synthetic_block(3));
        stn.MY_RAISE_WAIT = 0.0;
    }

    // The node's retained memory after a regular hour of sleep.
    static rtc_image node_memory() {
        rtc_mem_decode rec;
        rec.set(rtc_f::raw_time, T);
        rec.set(rtc_f::last_time, T - 3600.0);
        rec.set(rtc_f::clck_adj, 1.0);
        rec.set(rtc_f::clck_adj0, 1.0);
        rec.set(rtc_f::cur_hrs, 1);
        rec.set(rtc_f::cur_us_hr, US_PER_HR);
        rec.set(rtc_f::AP_RSSI, -55.0);
        rtc_image img = rec.reply();
        for (std::size_t i = RTC_USED_SIZE; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i);
        return img;
    }

    // Runs the station's session on one connection while node() plays the node.
    template <class Node>
    upload_session serve(Node node) {
        tcp_pair p = connect_pair();
        upload_session s(stn, {"127.0.0.1", p.port}, false, FIXED_NOW);
        std::thread station([&] {
            try {
                serve_upload(s, p.station, "TCP-none", store_env{root_ / "data", root_, false});
            } catch (...) {
                failure_ = true;
            }
        });
        node(p.node.get());
        p.node.reset();
        station.join();
        console_ = joined(drain(stn.PRT_Q));
        log_ = joined(drain(stn.LOG_Q));
        return s;
    }

    // A node's authentication: request, checked challenge; the station's nonce.
    std::optional<nonce4> authenticate(socket_handle fd, std::string_view id) {
        const auth_request_msg req = build_auth_request(make_id_field(id).value(), nonce4{1, 2, 3, 4});
        send_bytes(fd, req);
        const auto reply = recv_bytes(fd, CHALLENGE_SIZE);
        const challenge_check c = check_challenge(reply, req, key_);
        if (c.fault != reply_fault::none) return std::nullopt;
        return c.nonce;
    }

    void send_block(socket_handle fd, std::size_t length) {
        for (std::size_t at = 0; at < length; at += 4096) {
            send_bytes(fd, std::span(block_).subspan(at, std::min<std::size_t>(4096, length - at)));
        }
    }

    captured sink_;
    station stn{fs_};
    std::string key_;
    std::vector<std::uint8_t> block_;
    std::string console_;
    std::string log_;
    bool failure_ = false;
};

TEST_F(session_test, a_whole_upload_is_answered_and_stored) {
    const rtc_image mem = node_memory();
    std::vector<std::uint8_t> mem_reply;
    upload_session s = serve([&](socket_handle fd) {
        const auto nonce = authenticate(fd, "A01");
        ASSERT_TRUE(nonce);
        send_bytes(fd, build_rtc_packet(make_id_field("A01").value(), *nonce, nonce4{7, 7, 7, 7}, mem, key_));
        mem_reply = recv_bytes(fd, RTC_REPLY_SIZE);
        send_block(fd, block_.size());
    });
    ASSERT_FALSE(failure_);
    ASSERT_EQ(check_rtc_reply(mem_reply, mem), reply_fault::none);
    const rtc_mem_decode back = rtc_mem_decode::decode(std::span<const std::uint8_t>(mem_reply)).value();
    EXPECT_EQ(rtc_number(back.get(rtc_f::last_time)), T);
    EXPECT_EQ(rtc_number(back.get(rtc_f::init_contct_done)), 1.0);
    EXPECT_EQ(rtc_number(back.get(rtc_f::tgt_hrs)), 1.0) << "wakes at 11:00";
    EXPECT_EQ(s.data.length(), std::nullopt) << "the block went to the decoder";
    EXPECT_TRUE(s.data_ok);
    EXPECT_EQ(s.ca_id, "A01");
    EXPECT_EQ(s.tagname, "north");
    const fs::path file = root_ / "data" / "north" / (NAME + ".csv");
    ASSERT_TRUE(fs::exists(file)) << console_;
    EXPECT_TRUE(has(console_, "$$ TCP: north(ID=A01) now=2024-03-14 10:00:00, next=2024-03-14 11:00:00, ")) << console_;
    EXPECT_FALSE(has(console_, "Data not saved")) << console_;
    EXPECT_TRUE(has(console_, ">> north=A01 2024-03-14 10:00:00 {Ax,Ay,Az}={")) << console_;
    EXPECT_TRUE(stn.RUN_TCP);
}

TEST_F(session_test, sessions_that_end_without_storing) {
    struct row {
        const char* name;
        std::function<void(session_test&, socket_handle)> node;
        std::string console;  // part of the report
        bool replied;         // the station sent anything
    };
    const std::string id_ff("\xFF" "A01", 4);
    const row rows[] = {
        {"five bytes",
         [](session_test&, socket_handle fd) { send_bytes(fd, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}); },
         "Received 5 byte (!=128448) of data; ", false},
        {"nothing", [](session_test&, socket_handle) {}, "Received None byte (!=128448) of data; ", false},
        {"unregistered ID",
         [](session_test&, socket_handle fd) { send_bytes(fd, build_auth_request(make_id_field("ZZZ").value(), nonce4{})); },
         "No tagname available for ZZZ (peer ('127.0.0.1', ", false},
        {"ID not UTF-8",
         [&](session_test&, socket_handle fd) { send_bytes(fd, build_auth_request(make_id_field(id_ff).value(), nonce4{})); },
         "No tagname available for \\xffA01", false},
        {"unregistered ID in a packet",
         [](session_test& t, socket_handle fd) {
             send_bytes(fd, build_rtc_packet(make_id_field("../x").value(), nonce4{}, nonce4{}, node_memory(), t.key_));
         },
         "No tagname available for ../x", false},
        {"packet first",
         [](session_test& t, socket_handle fd) {
             send_bytes(fd, build_rtc_packet(make_id_field("A01").value(), nonce4{}, nonce4{}, node_memory(), t.key_));
         },
         "A01 (127.0.0.1): Authentication fail.", false},
        {"another connection's nonce",
         [](session_test& t, socket_handle fd) {
             auto nonce = t.authenticate(fd, "A01");
             ASSERT_TRUE(nonce);
             (*nonce)[0] ^= 1;
             send_bytes(fd, build_rtc_packet(make_id_field("A01").value(), *nonce, nonce4{}, node_memory(), t.key_));
         },
         "A01 (127.0.0.1): Authentication fail.", true},
        {"reset by the node",
         [](session_test&, socket_handle fd) {
             // The node goes away with the challenge unread: closing a
             // socket with bytes it has not read resets its connection.
             send_bytes(fd, build_auth_request(make_id_field("A01").value(), nonce4{}));
             platform::poll_entry e{fd};
             ASSERT_EQ(platform::wait_any_readable({&e, 1}, 10000), 1);
         },
         "A01 (127.0.0.1): Disconnected by remote peer", true},
    };
    bool skipped_reset = false;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (std::string_view(r.name) == "reset by the node" && platform::under_wine()) {
            skipped_reset = true;  // wine closes such a connection in order where Windows resets it
            continue;
        }
        bool closed = false;
        upload_session s = serve([&](socket_handle fd) {
            r.node(*this, fd);
            if (!r.replied) closed = station_closed(fd);  // nothing came back
        });
        EXPECT_FALSE(failure_);
        EXPECT_TRUE(has(console_, r.console)) << console_;
        EXPECT_TRUE(has(console_, "Data not saved...\n")) << console_;
        if (!r.replied) {
            EXPECT_TRUE(closed) << "no reply, connection closed";
        }
        EXPECT_FALSE(s.data_ok);
        EXPECT_FALSE(fs::exists(root_ / "data"));
        EXPECT_FALSE(fs::exists(root_ / "dev_dump"));
        EXPECT_TRUE(stn.RUN_TCP) << "the station runs on";
    }
    if (skipped_reset) GTEST_SKIP() << "the row \"reset by the node\": wine ends such a connection with an orderly close";
}

// A peer without the key opens connection A and reads the station's nonce,
// then asks connection B to answer a challenge over that nonce: B's reply
// would be exactly the proof A must show. B is refused without a reply, and
// A, which never learns a valid digest, fails too; a node with the key still
// gets through on A once B's attempt is over.
TEST_F(session_test, a_nonce_reflected_from_another_connection_is_refused) {
    tcp_pair a = connect_pair();
    upload_session sa(stn, {"127.0.0.1", a.port}, false, FIXED_NOW);
    std::thread station_a([&] {
        try {
            serve_upload(sa, a.station, "TCP-none", store_env{root_ / "data", root_, false});
        } catch (...) {
            failure_ = true;
        }
    });
    const auto a_nonce = authenticate(a.node.get(), "A01");
    ASSERT_TRUE(a_nonce);
    EXPECT_EQ(stn.NONCES.size(), 1U);

    // B asks for a challenge over A's nonce: no reply, the session ends.
    upload_session sb = serve([&](socket_handle fd) {
        send_bytes(fd, build_auth_request(make_id_field("A01").value(), *a_nonce));
        EXPECT_TRUE(station_closed(fd));
    });
    EXPECT_FALSE(failure_);
    EXPECT_TRUE(has(console_, "A01 (127.0.0.1): Authentication fail.")) << console_;
    EXPECT_TRUE(has(log_, "north(A01): Authentication request refused: its nonce is one this station issued to "
                          "another connection"))
        << log_;
    EXPECT_FALSE(sb.rtc_mem);

    // The genuine node on A proves its key and is served.
    send_bytes(a.node.get(), build_rtc_packet(make_id_field("A01").value(), *a_nonce, nonce4{7, 7, 7, 7}, node_memory(), key_));
    EXPECT_EQ(recv_bytes(a.node.get(), RTC_REPLY_SIZE).size(), RTC_REPLY_SIZE);
    send_block(a.node.get(), block_.size());
    a.node.reset();
    station_a.join();
    EXPECT_TRUE(sa.data_ok);
    EXPECT_TRUE(fs::exists(root_ / "data" / "north" / (NAME + ".csv")));
    // A's nonce lingers a while after its connection ended, then is forgotten.
    EXPECT_TRUE(stn.NONCES.live(*a_nonce, FIXED_NOW + NONCE_LINGER - 1));
    EXPECT_FALSE(stn.NONCES.live(*a_nonce, FIXED_NOW + NONCE_LINGER + 1));
}

TEST_F(session_test, silence_ends_the_session_at_the_read_time_out) {
    tcp_pair p = connect_pair();
    upload_session s(stn, {"127.0.0.1", p.port}, false, FIXED_NOW);
    std::thread station(
        [&] { serve_upload(s, p.station, "TCP-none", store_env{root_ / "data", root_, false}, 0.2); });
    const auth_request_msg req = build_auth_request(make_id_field("A01").value(), nonce4{});
    send_bytes(p.node.get(), req);
    EXPECT_EQ(recv_bytes(p.node.get(), CHALLENGE_SIZE).size(), CHALLENGE_SIZE);
    EXPECT_TRUE(closed_by_station(p.node.get()));
    station.join();
    const std::string console = joined(drain(stn.PRT_Q));
    EXPECT_TRUE(has(console, "A01 (127.0.0.1): TCP timed-out")) << console;
    EXPECT_TRUE(has(joined(drain(stn.LOG_Q)), "north(A01): A01 (127.0.0.1): TCP timed-out"));
}

// A peer that sends a byte now and then never meets the read time-out; the
// session bound ends it all the same, with the silent node's handling.
TEST_F(session_test, a_trickling_peer_is_closed_at_the_session_deadline) {
    tcp_pair p = connect_pair();
    upload_session s(stn, {"127.0.0.1", p.port}, false, FIXED_NOW);
    const auto start = session_clock::now();
    std::thread station([&] {
        serve_upload(s, p.station, "TCP-none", store_env{root_ / "data", root_, false}, NODE_TIME_OUT,
                     start + std::chrono::milliseconds(600));
    });
    const auto nonce = authenticate(p.node.get(), "A01");
    ASSERT_TRUE(nonce);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // at most 10 s of trickle
        const std::uint8_t b = 0;
        closed = platform::send_within(p.node.get(), {&b, 1}, NODE_WAIT).outcome != socket_outcome::done;
        platform::poll_entry e{p.node.get()};
        if (platform::wait_any_readable({&e, 1}, 100) == 1) closed = closed_by_station(p.node.get());
    }
    station.join();
    const auto took = session_clock::now() - start;
    EXPECT_TRUE(closed) << "the station closed the connection";
    EXPECT_LT(took, std::chrono::seconds(5)) << "well before the read time-out would ever be met";
    const std::string console = joined(drain(stn.PRT_Q));
    EXPECT_TRUE(has(console, "A01 (127.0.0.1): TCP timed-out")) << console;
    EXPECT_TRUE(has(console, "Data not saved...")) << console;
    EXPECT_TRUE(has(joined(drain(stn.LOG_Q)), "north(A01): Upload not complete within the session bound"));
}

TEST_F(session_test, the_worker_ends_with_its_duties) {
    tcp_pair p = connect_pair();
    stn.UDP_TCP_STAT.mark("A01", T - 5);
    stn.UDP_TCP_STAT.mark("A02", T - 5);
    stn.LAST_TCP_END = T + 600;
    FIXED_NOW = T + 30;
    std::thread station([&] { read_socket(stn, p.station, {"127.0.0.1", 1}, "TCP-none"); });
    const auth_request_msg req = build_auth_request(make_id_field("A01").value(), nonce4{});
    send_bytes(p.node.get(), req);
    EXPECT_EQ(recv_bytes(p.node.get(), CHALLENGE_SIZE).size(), CHALLENGE_SIZE);
    send_bytes(p.node.get(), std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_TRUE(station_closed(p.node.get()));
    station.join();
    EXPECT_FALSE(stn.UDP_TCP_STAT.contains("A01"));
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A02"));
    EXPECT_EQ(stn.LAST_TCP_END.load(), T + 30);
    EXPECT_TRUE(stn.RUN_TCP);
    EXPECT_TRUE(has(joined(drain(stn.PRT_Q)), "Received 3 byte (!=128448) of data; "));
}

// A time request proves nothing: the node's mark holds data management
// past its short connect wait only once the node has proven its key.
TEST_F(session_test, a_node_that_proves_its_key_is_marked_connected) {
    stn.UDP_TCP_STAT.mark("A01", T - MARK_CONNECT_WAIT);  // its connect wait just ran out
    serve([&](socket_handle fd) {
        const auto nonce = authenticate(fd, "A01");
        ASSERT_TRUE(nonce);
        send_bytes(fd, build_rtc_packet(make_id_field("A01").value(), *nonce, nonce4{7, 7, 7, 7}, node_memory(),
                                        std::string(64, 'k')));
        EXPECT_TRUE(closed_by_station(fd));
    });
    EXPECT_TRUE(has(console_, "A01 (127.0.0.1): Authentication fail.")) << console_;
    EXPECT_FALSE(stn.UDP_TCP_STAT.holding(T).any()) << "a wrong digest proves nothing";

    serve([&](socket_handle fd) {
        const auto nonce = authenticate(fd, "A01");
        ASSERT_TRUE(nonce);
        EXPECT_FALSE(stn.UDP_TCP_STAT.holding(T).any()) << "nor does a challenge answered";
        send_bytes(fd, build_rtc_packet(make_id_field("A01").value(), *nonce, nonce4{7, 7, 7, 7}, node_memory(), key_));
        EXPECT_EQ(recv_bytes(fd, RTC_REPLY_SIZE).size(), RTC_REPLY_SIZE);
        EXPECT_EQ(stn.UDP_TCP_STAT.holding(T + MARK_STALE - 1).connected, 1U);
        send_block(fd, block_.size());
    });
    EXPECT_FALSE(failure_);
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A01")) << "the session leaves the unmarking to the worker's end";
}

}  // namespace
}  // namespace tsn::testing
