// The UDP time service: its texts, the checks in their order, the repeat
// table, and the socket loop on 127.0.0.1 (answers at the reply port, send
// failures, a busy port, a failure at start). The request and answer codec
// is tested with proto/time_msg.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/digest.h"
#include "common/text.h"
#include "config/messages.h"
#include "core/fatal.h"
#include "core/state.h"
#include "device/udp_responder.h"
#include "platform/datagrams.h"
#include "platform/sockets.h"
#include "proto/upload_proto.h"
#include "station_tree.h"
#include "time_exchange.h"

namespace tsn {
namespace {

using testing::answer_time_of;
using testing::bytes;
using testing::digest_of;
using testing::expected_digest;
using testing::request;
using testing::T0_TOKYO;

std::string as_text(const bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> drain(text_queue& q) {
    std::vector<std::string> out;
    while (auto t = q.take()) out.push_back(std::move(*t));
    return out;
}

// The console line of a datagram that failed a check.
std::string warning(const std::string& text) {
    return std::string(COLOUR_STYLES.strng) + "!!\a " + text + std::string(COLOUR_STYLES.norm);
}

// ---- Texts ---------------------------------------------------------------------------

TEST(udp_texts, addresses_and_times_with_cut_milliseconds) {
    testing::set_tz("Asia/Tokyo");
    EXPECT_EQ(address_text({"127.0.0.1", 4000}), "('127.0.0.1', 4000)");
    struct time_case {
        double t;
        const char* pattern;
        const char* text;
    };
    const time_case cases[] = {
        {T0_TOKYO, "%Y-%m-%d %H:%M:%S", "2024-03-14 10:00:00.000"},
        {T0_TOKYO + 0.123, "%Y-%m-%d %H:%M:%S", "2024-03-14 10:00:00.123"},
        {T0_TOKYO + 0.9996, "%H:%M:%S", "10:00:00.999"},  // cut, not rounded
        {T0_TOKYO + 0.0005, "%H:%M:%S", "10:00:00.000"},
        {T0_TOKYO - 0.001, "%H:%M:%S", "09:59:59.999"},
        {T0_TOKYO + 0.25 - 1.5, "%H:%M:%S", "09:59:58.750"},
    };
    for (const auto& c : cases) EXPECT_EQ(ms_time_text(c.t, c.pattern), c.text) << c.text;
}

// ---- Checks, repeat table, answers (no sockets) -------------------------------------

// A station with three nodes: n1 (A01) and n2 (A02, continuous mode) with
// keys, and the configuration in force.
class udp_service_test : public testing::station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        make_station("n1,A01\nn2,A02\n", {"A01", "A02"}, "SCHED30, disable\n",
                     "*, daily, 00:00, +01:00*?\nn2, daily, 00:00, +00:10*?, 3.3\n");
        fresh_station();
        testing::FIXED_NOW = T0_TOKYO + 0.25;
    }
    void TearDown() override {
        stn.set_cnf(nullptr);
        station_test::TearDown();
    }
    static std::string key_of(std::string_view id, unsigned seed) { return testing::key_bytes(id, seed).substr(16); }

    // A new station on the test's files with its configuration, no node
    // marked and nothing queued: the start of each test and of each case.
    void fresh_station() {
        stn_box_.emplace(fs_);
        stn.style = COLOUR_STYLES;
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, sink_.out_sink(), sink_.err_sink()));
    }

    testing::captured sink_;
    std::optional<station> stn_box_{std::in_place, fs_};
    station& stn = *stn_box_;  // emplace makes the new one in the same place
};

TEST_F(udp_service_test, answers_a_registered_node_and_marks_it) {
    udp_time_service service(stn);
    const bytes req = request("A01", 0x12345678, 1500000);
    const double t = T0_TOKYO + 0.25;
    const auto a = service.on_datagram(req, {"127.0.0.1", 50001}, t);
    ASSERT_TRUE(a);

    EXPECT_EQ(drain(stn.PRT_Q), std::vector<std::string>{"++ UDP: n1(ID=A01) 2024-03-14 10:00:00.250, "
                                                     "('127.0.0.1', 50001), 305419896, 1.500, 09:59:58.750"});
    EXPECT_TRUE(drain(stn.LOG_Q).empty());
    EXPECT_TRUE(std::equal(req.begin(), req.begin() + 20, a->begin()));
    EXPECT_EQ(answer_time_of(*a), t - 1.5);
    EXPECT_EQ(digest_of(*a), expected_digest(req, *a, key_of("A01", 1), 24));
    // Marked with the time of reception.
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A01"));
    EXPECT_EQ(stn.UDP_TCP_STAT.drop_older_than(t), 0U);
    EXPECT_EQ(stn.UDP_TCP_STAT.drop_older_than(t + 0.001), 1U);

    // Fresh random bytes in every answer.
    const auto b = service.on_datagram(request("A01", 0x12345678, 1500000, {5, 5, 5, 5}), {"127.0.0.1", 50001}, t);
    ASSERT_TRUE(b);
    EXPECT_FALSE(std::equal(a->begin() + 28, a->begin() + 32, b->begin() + 28) &&
                 std::equal(a->begin() + 48, a->end(), b->begin() + 48));
}

// One datagram of a scenario and what becomes of it: answered (empty text),
// or dropped with the text that goes to the event log.
struct udp_step {
    bytes data;
    peer_address from;
    std::string logged;
    bool dump = false;  // the console line carries the datagram's bytes
};

struct udp_scenario {
    const char* name;
    std::vector<udp_step> steps;
};

TEST_F(udp_service_test, checks_in_their_order) {
    const peer_address a{"127.0.0.1", 50001};
    const peer_address a2{"127.0.0.1", 50002};
    const peer_address b{"127.0.0.2", 50001};
    const bytes r1 = request("A01", 1);
    const bytes r2 = request("A01", 2);
    const bytes other = request("A02", 1);
    const std::string m0400_a_a2 = "UDP: same ID A01 sent from different addresses ('127.0.0.1', 50001) & "
                                   "('127.0.0.1', 50002)";
    const udp_scenario scenarios[] = {
        {"empty", {{{}, a, "UDP: empty packet"}}},
        {"27 bytes", {{bytes(27, 0x41), a, "UDP: invalid data length 27"}}},
        {"29 bytes", {{bytes(29, 0x41), a, "UDP: invalid data length 29"}}},
        {"4096 bytes", {{bytes(4096, 0), a, "UDP: invalid data length 4096"}}},
        {"same bytes, other sender", {{r1, a, ""}, {r1, b, "UDP: Same date repeated"}}},
        {"same bytes after a dropped datagram", {{r1, a, ""}, {bytes(5, 1), a, "UDP: invalid data length 5"},
                                                 {r1, a, ""}}},
        {"same ID from another port", {{r1, a, ""}, {r2, a2, m0400_a_a2, true}}},
        {"same ID from another port, then again from there", {{r1, a, ""}, {r2, a2, m0400_a_a2, true},
                                                              {request("A01", 3), a2, ""}}},
        {"another node's request in between", {{r1, a, ""}, {other, b, ""}, {r2, a2, ""}}},
        {"another sender's short datagram in between",
         {{r1, a, ""},
          {bytes(5, 1), b, "UDP: invalid data length 5"},
          {r2, a, "UDP: same ID A01 sent from different addresses ('127.0.0.2', 50001) & ('127.0.0.1', 50001)",
           true}}},
        {"a sender refused once for an ID passes that check within the window",
         {{r1, a, ""},
          {bytes(5, 1), b, "UDP: invalid data length 5"},
          {r2, a, "UDP: same ID A01 sent from different addresses ('127.0.0.2', 50001) & ('127.0.0.1', 50001)",
           true},
          {bytes(5, 2), b, "UDP: invalid data length 5"},
          {request("A01", 3), a, ""}}},
        {"no tag", {{request("A09", 1), a, "UDP: No valid tags.conf entry for tessarin A09 ('127.0.0.1', 50001)"}}},
        {"no tag, 16 bytes without NUL",
         {{request("A01A01A01A01A01A", 1), b,
           "UDP: No valid tags.conf entry for tessarin A01A01A01A01A01A ('127.0.0.2', 50001)"}}},
        {"ID not UTF-8", {{request("A0\xFF\x1B", 1), a,
                           "UDP: No valid tags.conf entry for tessarin A0\\xff\\x1b ('127.0.0.1', 50001)"}}},
        {"ID with a control character", {{request("A01\n", 1), a,
                                          "UDP: No valid tags.conf entry for tessarin A01\\x0a ('127.0.0.1', 50001)"}}},
        {"ID differs in case", {{request("a01", 1), a,
                                 "UDP: No valid tags.conf entry for tessarin a01 ('127.0.0.1', 50001)"}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        fresh_station();
        udp_time_service service(stn);
        bool answered = false;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const udp_step& step = s.steps[i];
            const auto answer = service.on_datagram(step.data, step.from, T0_TOKYO);
            const auto shown = drain(stn.PRT_Q);
            const auto logged = drain(stn.LOG_Q);
            ASSERT_EQ(shown.size(), 1U);
            if (step.logged.empty()) {
                answered = true;
                EXPECT_TRUE(answer);
                EXPECT_EQ(shown[0].rfind("++ UDP: ", 0), 0U) << shown[0];
                EXPECT_TRUE(logged.empty());
                continue;
            }
            EXPECT_FALSE(answer);
            EXPECT_EQ(logged, std::vector<std::string>{step.logged});
            const std::string line =
                step.dump ? std::string(stn.style.strng) + "!!\a " + step.logged + "\n" + std::string(stn.style.norm) +
                                "\n" + printable(as_text(step.data))
                          : warning(step.logged);
            EXPECT_EQ(shown[0], line);
        }
        EXPECT_EQ(stn.UDP_TCP_STAT.empty(), !answered) << "only answered nodes are marked";
    }
}

TEST_F(udp_service_test, a_node_with_a_tag_but_no_key_is_not_answered) {
    udp_time_service service(stn, [](std::string_view id) {
        node_entry e;
        if (id == "A05") e.tag = "n5";
        if (id == "A06") {
            e.tag = "n6";
            e.key = std::string(63, 'k');  // too short to hold every key window
        }
        return e;
    });
    for (const char* id : {"A05", "A06"}) {
        EXPECT_FALSE(service.on_datagram(request(id, 1), {"127.0.0.1", 50001}, T0_TOKYO));
        const std::string text = "UDP: No valid keyfile for tessarin " + std::string(id) + " ('127.0.0.1', 50001)";
        EXPECT_EQ(drain(stn.LOG_Q), std::vector<std::string>{text});
        EXPECT_EQ(drain(stn.PRT_Q), std::vector<std::string>{warning(text)});
    }
    EXPECT_TRUE(stn.UDP_TCP_STAT.empty());
}

TEST_F(udp_service_test, an_id_that_is_not_utf8_never_reaches_the_registry) {
    std::vector<std::string> asked;
    udp_time_service service(stn, [&asked](std::string_view id) {
        asked.emplace_back(id);
        return node_entry{"any", std::string(64, 'k'), false};  // a registry that knows everybody
    });
    EXPECT_FALSE(service.on_datagram(request("A\xC3", 1), {"127.0.0.1", 50001}, T0_TOKYO));
    EXPECT_EQ(drain(stn.LOG_Q),
              std::vector<std::string>{"UDP: No valid tags.conf entry for tessarin A\\xc3 ('127.0.0.1', 50001)"});
    EXPECT_TRUE(service.on_datagram(request("A\xC3\xA9", 1), {"127.0.0.1", 50001}, T0_TOKYO));
    EXPECT_EQ(asked, std::vector<std::string>{"A\xC3\xA9"});
}

TEST_F(udp_service_test, repeat_table_warns_from_the_third_request_in_a_window) {
    struct repeat_step {
        const char* id;
        double dt;  // seconds after the first request
        bool shown;
        bool logged;
    };
    struct repeat_case {
        const char* name;
        std::vector<repeat_step> steps;
    };
    const repeat_case cases[] = {
        {"60 s window",
         {{"A01", 0, false, false},
          {"A01", 10, false, false},
          {"A01", 20, true, true},    // third: shown and logged
          {"A01", 30, true, false},   // fourth: shown again, not logged
          {"A01", 60, true, false},   // exactly 60 s after the first: same window
          {"A01", 61, false, false},  // the window began at the first request: a new one
          {"A01", 62, false, false},
          {"A01", 63, true, true}}},
        {"30 s window in continuous mode",
         {{"A02", 0, false, false}, {"A02", 20, false, false}, {"A02", 31, false, false}, {"A02", 32, false, false},
          {"A02", 33, true, true}}},
        {"other nodes count apart",
         {{"A01", 0, false, false}, {"A02", 1, false, false}, {"A01", 2, false, false}, {"A02", 3, false, false},
          {"A01", 4, true, true}}},
        {"a continuous-mode request drops every entry older than 30 s",
         {{"A01", 0, false, false}, {"A01", 1, false, false}, {"A02", 40, false, false},
          {"A01", 41, false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_station();
        udp_time_service service(stn);
        std::uint32_t seq = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.dt);
            const peer_address from{"127.0.0.1", s.id[2] == '1' ? 50001 : 50002};
            EXPECT_TRUE(service.on_datagram(request(s.id, ++seq), from, T0_TOKYO + s.dt)) << "answered in every case";
            const auto shown = drain(stn.PRT_Q);
            const std::string text = std::string("UDP: ") + (s.id[2] == '1' ? "n1" : "n2") + "(" + s.id +
                                     ") Warning: Possible keyfile unmatch";
            ASSERT_EQ(shown.size(), s.shown ? 2U : 1U);
            if (s.shown) {
                EXPECT_EQ(shown[0], warning(text));
            }
            EXPECT_EQ(shown.back().rfind("++ UDP: ", 0), 0U);
            EXPECT_EQ(drain(stn.LOG_Q), s.logged ? std::vector<std::string>{text} : std::vector<std::string>{});
        }
    }
}

// The answer's digest over a nonce the station issued to an upload
// connection is exactly the proof of the key that connection asks for; a
// request over such a nonce gets no answer while the nonce is live.
TEST_F(udp_service_test, a_request_over_a_nonce_issued_to_a_connection_is_refused) {
    udp_time_service service(stn);
    const peer_address from{"127.0.0.1", 50001};
    const nonce4 issued{0x5E, 0x11, 0xA7, 0x03};
    stn.NONCES.issue(issued);
    const std::string refused = "UDP: time request of n1(A01) from ('127.0.0.1', 50001) refused: its nonce is one "
                                "this station issued to a TCP connection";
    // seq 0, 32, 64: the key window starts at byte 0, as in the packet's digest.
    const double t = T0_TOKYO;
    EXPECT_FALSE(service.on_datagram(request("A01", 0, 0, issued), from, t));
    EXPECT_EQ(drain(stn.LOG_Q), std::vector<std::string>{refused});
    EXPECT_EQ(drain(stn.PRT_Q), std::vector<std::string>{warning(refused)});
    EXPECT_TRUE(stn.UDP_TCP_STAT.empty()) << "a refused request marks nobody";

    // A genuine request of the node, with a nonce of its own, meanwhile.
    EXPECT_TRUE(service.on_datagram(request("A01", 1, 0, {1, 2, 3, 4}), from, t + 1));
    EXPECT_TRUE(drain(stn.LOG_Q).empty());
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A01"));
    stn.UDP_TCP_STAT.clear();

    // Still refused while it lingers after its connection ended.
    stn.NONCES.retire(issued, t + 2);
    EXPECT_FALSE(service.on_datagram(request("A01", 32, 0, issued), from, t + 2 + NONCE_LINGER - 0.5));
    EXPECT_EQ(drain(stn.LOG_Q), std::vector<std::string>{refused});
    drain(stn.PRT_Q);

    // Once no connection can use it any more it is an ordinary nonce; the
    // answer shows what a refusal keeps from the sender.
    const bytes req = request("A01", 64, 0, issued);
    const auto answer = service.on_datagram(req, from, t + 2 + NONCE_LINGER);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(drain(stn.LOG_Q).empty());
    EXPECT_EQ(drain(stn.PRT_Q).back().rfind("++ UDP: n1(ID=A01) ", 0), 0U);
    rtc_packet proof;
    proof.field = make_id_field("A01").value();
    std::copy_n(answer->begin() + 28, 4, proof.node_value.begin());
    proof.node_digest = digest_of(*answer);
    EXPECT_TRUE(verify_rtc_packet(proof, issued, key_of("A01", 1)));
}

// A host that sends requests with a node's ID from ever new ports makes
// every request of the node follow one from another sender.
TEST_F(udp_service_test, requests_from_other_ports_cannot_silence_a_node) {
    udp_time_service service(stn);
    const peer_address node{"10.0.0.7", 50001};
    std::uint32_t seq = 0;
    int spoof_port = 20000;
    double t = T0_TOKYO;
    peer_address before = node;
    const auto other_sender = [](const peer_address& prev, const peer_address& from) {
        return "UDP: same ID A01 sent from different addresses " + address_text(prev) + " & " + address_text(from);
    };
    // One try of the node, 1 s after the one before: five requests with its
    // ID from fresh ports, then its own. True when it is answered.
    const auto node_try = [&] {
        for (int k = 0; k < 5; ++k) {
            const peer_address spoofer{"10.0.0.66", ++spoof_port};
            EXPECT_FALSE(service.on_datagram(request("A01", ++seq), spoofer, t += 0.2));
            EXPECT_EQ(drain(stn.LOG_Q), std::vector<std::string>{other_sender(before, spoofer)});
            before = spoofer;
        }
        const auto answer = service.on_datagram(request("A01", ++seq), node, t);
        const auto logged = drain(stn.LOG_Q);
        const std::string refused = other_sender(before, node);
        before = node;
        drain(stn.PRT_Q);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), refused), answer ? 0 : 1);
        return answer.has_value();
    };

    ASSERT_TRUE(service.on_datagram(request("A01", ++seq), node, t));
    int second_tries = 0;
    for (int visit = 0; visit < 20; ++visit) {
        SCOPED_TRACE(visit);
        if (!node_try()) {
            ++second_tries;
            EXPECT_TRUE(node_try()) << "answered at the second try";
        }
        t += 10.0;  // the next visit
    }
    EXPECT_EQ(second_tries, 20) << "each visit meets the flood anew";
}

TEST_F(udp_service_test, the_refusals_remembered_are_bounded) {
    udp_time_service service(stn);
    std::uint32_t seq = 0;
    const auto from_port = [](int i) { return peer_address{"10.0.0.66", 10000 + i}; };
    // Every request from a fresh port, each after one from another port.
    const double t = T0_TOKYO;
    ASSERT_TRUE(service.on_datagram(request("A01", ++seq), from_port(0), t));
    int refused = 0;
    for (int i = 1; i <= static_cast<int>(OTHER_SENDER_REFUSALS_MAX); ++i) {
        if (!service.on_datagram(request("A01", ++seq), from_port(i), t + 1)) ++refused;
        stn.PRT_Q.clear();
        stn.LOG_Q.clear();
    }
    EXPECT_EQ(refused, static_cast<int>(OTHER_SENDER_REFUSALS_MAX));
    // Full: a new sender is not refused by this check, whose bound must
    // hold for every sender it refused.
    const int next = static_cast<int>(OTHER_SENDER_REFUSALS_MAX) + 1;
    EXPECT_TRUE(service.on_datagram(request("A01", ++seq), from_port(next), t + 2));
    stn.PRT_Q.clear();
    stn.LOG_Q.clear();
    // The window over, the old refusals are forgotten and the check refuses again.
    EXPECT_FALSE(service.on_datagram(request("A01", ++seq), from_port(next + 1), t + 2 + REPEAT_WINDOW));
    EXPECT_EQ(drain(stn.LOG_Q).size(), 1U);
    EXPECT_FALSE(service.on_datagram(request("A01", ++seq), from_port(1), t + 2 + REPEAT_WINDOW))
        << "a refusal of the old window no longer counts";
}

// ---- The socket loop on 127.0.0.1 ------------------------------------------------------

// A test socket on 127.0.0.1 with a port of its own; receives wait at most
// 10 s so that a missing answer fails the test instead of hanging it.
class test_socket {
public:
    test_socket() : s_(platform::open_socket(platform::socket_kind::datagram)) {
        if (!s_ || !platform::bind_socket(s_.get(), {platform::IPV4_LOOPBACK, 0}) ||
            !platform::set_non_blocking(s_.get(), true)) {
            throw std::runtime_error("test socket");
        }
        port_ = platform::local_endpoint(s_.get()).value_or(platform::ipv4_endpoint{}).port;
    }

    int port() const { return port_; }
    void send_to(int port, const bytes& b) const {
        const platform::outgoing_datagram d{b, {platform::IPV4_LOOPBACK, static_cast<std::uint16_t>(port)}};
        platform::send_datagrams(s_.get(), {&d, 1});
    }
    bytes receive() const {
        bytes b(4096);
        platform::poll_entry e{s_.get()};
        platform::incoming_datagram d{b, 0, {}};
        if (platform::wait_any_readable({&e, 1}, 10000) != 1 || platform::receive_datagrams(s_.get(), {&d, 1}) != 1) {
            return {};
        }
        b.resize(d.length);
        return b;
    }

private:
    platform::unique_socket s_;
    int port_ = 0;
};

// udp_serve on its own thread, receiving on a port of 127.0.0.1 the system
// chooses; stopped and joined at the end of the test.
class running_service {
public:
    running_service(station& stn, udp_config cfg) : stn_(stn) {
        auto bound = std::make_shared<std::promise<int>>();
        auto port = bound->get_future();
        cfg.host = "127.0.0.1";
        cfg.rx_port = 0;
        cfg.on_bound = [bound](int p) { bound->set_value(p); };
        thread_ = std::thread([this, cfg] { udp_serve(stn_, cfg); });
        port_ = port.get();
    }
    ~running_service() { stop(); }
    running_service(const running_service&) = delete;
    running_service& operator=(const running_service&) = delete;

    int port() const { return port_; }
    void stop() {
        stn_.RUN_UDP = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    station& stn_;
    std::thread thread_;
    int port_ = 0;
};

udp_config on_loopback(int rx_port, int tx_port = TX_PORT) {
    udp_config cfg;
    cfg.host = "127.0.0.1";
    cfg.rx_port = rx_port;
    cfg.tx_port = tx_port;
    cfg.busy_wait = 0.0;
    return cfg;
}

// Console lines until one starts with prefix (at most 10 s).
std::vector<std::string> console_until(station& stn, std::string_view prefix) {
    std::vector<std::string> lines;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        if (auto t = stn.PRT_Q.take()) {
            lines.push_back(*t);
            if (t->starts_with(prefix)) return lines;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ADD_FAILURE() << "no console line starting with " << prefix;
    return lines;
}

TEST(udp_config, the_station_ports_are_the_defaults) {
    const udp_config cfg;
    EXPECT_EQ(cfg.rx_port, 14665);
    EXPECT_EQ(cfg.tx_port, 4000);
    EXPECT_EQ(cfg.host, "");
}

TEST_F(udp_service_test, serves_requests_and_answers_at_the_reply_port) {
    const test_socket node;     // sends from a port of its own
    const test_socket replies;  // the nodes' reply port
    running_service service(stn, on_loopback(0, replies.port()));

    node.send_to(service.port(), bytes(27, 0x41));
    node.send_to(service.port(), request("A01", 7, 1500000));
    const bytes answer = replies.receive();  // the first answer is the request's: the short one got none
    ASSERT_EQ(answer.size(), TIME_ANS_SIZE);
    const bytes req = request("A01", 7, 1500000);
    EXPECT_TRUE(std::equal(req.begin(), req.begin() + 20, answer.begin()));
    time_answer a{};
    std::copy(answer.begin(), answer.end(), a.begin());
    EXPECT_EQ(answer_time_of(a), T0_TOKYO + 0.25 - 1.5);
    EXPECT_EQ(digest_of(a), expected_digest(req, a, key_of("A01", 1), 7));

    // A second node is answered too: one datagram's fate does not end the loop.
    node.send_to(service.port(), request("A02", 8));
    EXPECT_EQ(replies.receive().size(), TIME_ANS_SIZE);
    service.stop();

    const auto shown = drain(stn.PRT_Q);
    ASSERT_EQ(shown.size(), 4U);
    EXPECT_EQ(shown[0], "2024-03-14 10:00:00 UDP Responder starting\n");
    EXPECT_EQ(shown[1], warning("UDP: invalid data length 27"));
    EXPECT_EQ(shown[2], "++ UDP: n1(ID=A01) 2024-03-14 10:00:00.250, ('127.0.0.1', " + std::to_string(node.port()) +
                            "),         7, 1.500, 09:59:58.750");
    EXPECT_EQ(shown[3].rfind("++ UDP: n2(ID=A02) ", 0), 0U);
    EXPECT_EQ(drain(stn.LOG_Q), std::vector<std::string>{"UDP: invalid data length 27"});
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A01"));
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A02"));
    EXPECT_TRUE(stn.RUN_TCP) << "the station goes on";
}

TEST_F(udp_service_test, a_burst_is_answered_whole_and_in_the_order_received) {
    // More requests than one receive takes, queued before the service reads
    // them, with datagrams that fail a check among them.
    const test_socket node;
    const test_socket replies;
    running_service service(stn, on_loopback(0, replies.port()));
    constexpr std::uint32_t REQUESTS = 150;
    for (std::uint32_t seq = 1; seq <= REQUESTS; ++seq) {
        node.send_to(service.port(), request(seq % 2 == 0 ? "A01" : "A02", seq));
        if (seq % 50 == 0) node.send_to(service.port(), bytes(29, 0x42));
    }
    for (std::uint32_t seq = 1; seq <= REQUESTS; ++seq) {
        const bytes answer = replies.receive();
        ASSERT_EQ(answer.size(), TIME_ANS_SIZE) << "answer " << seq;
        EXPECT_EQ(answer[16] | answer[17] << 8, static_cast<int>(seq)) << "answers leave in the order received";
    }
    service.stop();
    const auto shown = drain(stn.PRT_Q);
    const auto answered = std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return l.starts_with("++ UDP: "); });
    const auto short_ones = std::count(shown.begin(), shown.end(), warning("UDP: invalid data length 29"));
    EXPECT_EQ(answered, REQUESTS);
    EXPECT_EQ(short_ones, 3);
}

TEST_F(udp_service_test, an_answer_that_cannot_be_sent_is_reported_and_the_service_goes_on) {
    const test_socket node;
    running_service service(stn, on_loopback(0, 0));  // no datagram can go to port 0
    for (std::uint32_t seq : {1U, 2U}) {
        node.send_to(service.port(), request("A01", seq));
        const auto lines = console_until(stn, std::string(stn.style.strng) + "!!\a UDP: answer to ('127.0.0.1', 0) not sent: ");
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines[lines.size() - 2].rfind("++ UDP: n1(ID=A01) ", 0), 0U) << lines[lines.size() - 2];
    }
    service.stop();
    const auto logged = drain(stn.LOG_Q);
    ASSERT_EQ(logged.size(), 2U);
    for (const auto& l : logged) EXPECT_EQ(l.rfind("UDP: answer to ('127.0.0.1', 0) not sent: ", 0), 0U) << l;
    EXPECT_TRUE(stn.RUN_TCP);
    EXPECT_FALSE(stn.STOP_DATA_MAN);
}

TEST_F(udp_service_test, a_busy_port_means_another_station_and_stops_this_one) {
    const test_socket other_station;
    udp_serve(stn, on_loopback(other_station.port()));
    EXPECT_FALSE(stn.RUN_TCP);
    EXPECT_TRUE(stn.STOP_DATA_MAN);
    EXPECT_EQ(drain(stn.PRT_Q), std::vector<std::string>{"\n" + std::string(stn.style.strng) +
                                                     "Another copy of Base Station App runs on this computer!!!" +
                                                     std::string(stn.style.norm) + "\n"});
    EXPECT_EQ(stn.EXIT_CODE, EXIT_START_FAILED) << "the station never served: no success for a service manager";
}

TEST_F(udp_service_test, a_failure_at_start_goes_to_the_fatal_path) {
    stn.MY_RAISE_WAIT = 0.0;
    udp_config cfg = on_loopback(0);
    cfg.host = "not-an-address";
    udp_serve(stn, cfg);
    EXPECT_FALSE(stn.RUN_TCP);
    EXPECT_TRUE(stn.STOP_DATA_MAN);
    const auto shown = drain(stn.PRT_Q);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_NE(shown[0].find("!!! Internal Error/Uncaught exception"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find(" std::invalid_argument('UDP: not an IPv4 address: not-an-address') in thread "),
              std::string::npos)
        << shown[0];
    EXPECT_EQ(drain(stn.LOG_Q).size(), 1U);
}

}  // namespace
}  // namespace tsn
