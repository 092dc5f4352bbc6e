// TCP over 127.0.0.1 through the sockets seam, as the station's upload
// worker and listener use it: a silent peer times out, a reset connection is
// lost, an orderly close is a close, and the three never mix; a shutdown
// from another thread ends a waiting read; a port is never shared. And as the
// node simulator uses it: a connect within a time, the end of sending, host
// names. The same source runs on POSIX and, cross-built, on Windows.
#include "platform/sockets.h"

#include "under_wine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsn::platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A listening socket on a port of 127.0.0.1 the system chooses.
struct listening {
    unique_socket s{open_socket(socket_kind::stream)};
    ipv4_endpoint at;

    explicit listening(bool non_blocking = false) {
        EXPECT_TRUE(s && set_reuse_address(s.get()) && bind_socket(s.get(), {IPV4_LOOPBACK, 0}) &&
                    listen_on(s.get(), largest_backlog()) && set_non_blocking(s.get(), non_blocking))
            << last_socket_error().code.message();
        at = local_endpoint(s.get()).value_or(ipv4_endpoint{});
    }
};

// A connection: the node's end connected, the station's end accepted.
struct tcp_pair {
    listening l;
    unique_socket node{open_socket(socket_kind::stream)};
    unique_socket station;
    ipv4_endpoint peer;  // the node's address as the station saw it

    tcp_pair() {
        EXPECT_TRUE(connect_to(node.get(), l.at)) << last_socket_error().code.message();
        station.reset(accept_connection(l.s.get(), peer));
        EXPECT_TRUE(station) << last_socket_error().code.message();
    }

    // The node goes away with a reset instead of an orderly close: a
    // socket closed with bytes it has not read resets its connection.
    void reset_by_node() {
        ASSERT_EQ(send_within(station.get(), bytes_of("unread"), 5.0).outcome, socket_outcome::done);
        poll_entry e{node.get()};
        ASSERT_EQ(wait_any_readable({&e, 1}, 5000), 1);
        node.reset();
    }
};

std::string receive_text(socket_handle s, io_result& r, double seconds) {
    std::vector<std::uint8_t> room(4096);
    r = receive_within(s, room, seconds);
    return std::string(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.bytes));
}

TEST(sockets, silence_then_data_then_an_orderly_close) {
    tcp_pair p;
    ASSERT_TRUE(p.station);
    io_result r;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive_text(p.station.get(), r, 0.3), "");
    EXPECT_EQ(r.outcome, socket_outcome::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // it waited, not failed at once

    ASSERT_EQ(send_within(p.node.get(), bytes_of("hello"), 5.0).outcome, socket_outcome::done);
    EXPECT_EQ(receive_text(p.station.get(), r, 5.0), "hello");
    EXPECT_EQ(r.outcome, socket_outcome::done);

    p.node.reset();
    EXPECT_EQ(receive_text(p.station.get(), r, 5.0), "");
    EXPECT_EQ(r.outcome, socket_outcome::closed);
}

// A reset is a lost connection, with the system's error and text, at once;
// sending to it afterwards fails the same way and does not end the process.
TEST(sockets, a_reset_connection_is_lost_not_silent) {
    if (under_wine()) GTEST_SKIP() << "wine ends such a connection with an orderly close, not a reset";
    tcp_pair p;
    ASSERT_TRUE(p.station);
    p.reset_by_node();

    io_result r;
    receive_text(p.station.get(), r, 5.0);
    EXPECT_EQ(r.outcome, socket_outcome::connection_lost);
    EXPECT_EQ(r.error, std::errc::connection_reset) << r.error.message();
    EXPECT_FALSE(r.error.message().empty());

    const std::string reply(512, 'r');
    const io_result sent = send_within(p.station.get(), bytes_of(reply), 5.0);
    EXPECT_EQ(sent.outcome, socket_outcome::connection_lost) << sent.error.message();
}

TEST(sockets, a_shutdown_from_another_thread_ends_a_waiting_read) {
    tcp_pair p;
    ASSERT_TRUE(p.station);
    io_result r;
    std::thread reader([&] { receive_text(p.station.get(), r, 30.0); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shutdown_socket(p.station.get()));
    reader.join();
    EXPECT_EQ(r.outcome, socket_outcome::closed);
}

// A peer that reads nothing: the station's sends fill the queues, then the
// wait for room runs out.
TEST(sockets, a_send_to_a_peer_that_never_reads_times_out) {
    tcp_pair p;
    ASSERT_TRUE(p.station);
    const std::vector<std::uint8_t> chunk(1 << 18, 0x55);
    io_result r;
    for (int i = 0; i < 2000 && r.outcome == socket_outcome::done; ++i) r = send_within(p.station.get(), chunk, 0.2);
    EXPECT_EQ(r.outcome, socket_outcome::timed_out);
    EXPECT_LT(r.bytes, chunk.size());
}

TEST(sockets, accept_gives_the_peer_and_never_waits_on_a_non_blocking_listener) {
    listening l(true);
    ipv4_endpoint peer;
    EXPECT_EQ(accept_connection(l.s.get(), peer), NO_SOCKET);
    EXPECT_EQ(last_socket_error().outcome, socket_outcome::would_block);

    unique_socket node(open_socket(socket_kind::stream));
    ASSERT_TRUE(connect_to(node.get(), l.at));
    poll_entry e{l.s.get()};
    ASSERT_EQ(wait_any_readable({&e, 1}, 5000), 1);
    const unique_socket conn(accept_connection(l.s.get(), peer));
    ASSERT_TRUE(conn) << last_socket_error().code.message();
    EXPECT_EQ(peer, local_endpoint(node.get()));
    EXPECT_EQ(peer.host, IPV4_LOOPBACK);

    // The accepted socket waits for data, whatever the listener's mode.
    io_result r;
    receive_text(conn.get(), r, 0.1);
    EXPECT_EQ(r.outcome, socket_outcome::timed_out);
}

TEST(sockets, the_readiness_wait_marks_only_the_ready_sockets) {
    tcp_pair p;
    ASSERT_TRUE(p.station);
    poll_entry set[] = {{p.l.s.get()}, {p.station.get()}};
    EXPECT_EQ(wait_any_readable(set, 50), 0);
    EXPECT_FALSE(set[0].ready || set[1].ready);

    ASSERT_EQ(send_within(p.node.get(), bytes_of("x"), 5.0).outcome, socket_outcome::done);
    EXPECT_EQ(wait_any_readable(set, 5000), 1);
    EXPECT_FALSE(set[0].ready);
    EXPECT_TRUE(set[1].ready);

    EXPECT_EQ(wait_any_readable({}, 10), 0);  // nothing to wait for: only the time passes
}

// A second station finds the ports taken: the listener's reuse option lets
// a restart bind at once but never lets two listeners share the port, and a
// datagram socket bound without it is refused just the same.
TEST(sockets, a_bound_port_is_never_shared) {
    const listening first;
    const unique_socket second(open_socket(socket_kind::stream));
    ASSERT_TRUE(second && set_reuse_address(second.get()));
    EXPECT_FALSE(bind_socket(second.get(), first.at));
    EXPECT_EQ(last_socket_error().outcome, socket_outcome::address_in_use);
    EXPECT_EQ(last_socket_error().code, std::errc::address_in_use);

    const unique_socket udp1(open_socket(socket_kind::datagram));
    const unique_socket udp2(open_socket(socket_kind::datagram));
    ASSERT_TRUE(udp1 && udp2);
    ASSERT_TRUE(bind_socket(udp1.get(), {IPV4_LOOPBACK, 0}));
    EXPECT_FALSE(bind_socket(udp2.get(), *local_endpoint(udp1.get())));
    EXPECT_EQ(last_socket_error().outcome, socket_outcome::address_in_use);
}

// A non-blocking connect that waits for its answer: a listening port takes
// the connection, a port without a listener refuses it at once (a lost
// connection, not a silence).
TEST(sockets, a_connect_within_a_time_is_taken_or_refused) {
    const listening open_port;
    ipv4_endpoint closed_port;
    {
        const unique_socket bound(open_socket(socket_kind::stream));
        ASSERT_TRUE(bound && bind_socket(bound.get(), {IPV4_LOOPBACK, 0}));
        closed_port = *local_endpoint(bound.get());
    }
    const struct {
        const char* name;
        ipv4_endpoint to;
        socket_outcome outcome;
    } cases[] = {
        {"listening", open_port.at, socket_outcome::done},
        {"nobody listens", closed_port, socket_outcome::connection_lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unique_socket node(open_socket(socket_kind::stream));
        ASSERT_TRUE(node && set_non_blocking(node.get(), true));
        const io_result r = connect_within(node.get(), c.to, 5.0);
        EXPECT_EQ(r.outcome, c.outcome) << r.error.message();
        if (c.outcome == socket_outcome::done) {
            EXPECT_EQ(local_endpoint(node.get())->host, IPV4_LOOPBACK);
        } else {
            EXPECT_EQ(r.error, std::errc::connection_refused) << r.error.message();
        }
    }
}

// The node ends its sending: the station reads the end of the data, and
// its answer still reaches the node.
TEST(sockets, after_the_end_of_sending_the_answer_still_comes) {
    tcp_pair p;
    ASSERT_TRUE(p.station);
    ASSERT_EQ(send_within(p.node.get(), bytes_of("block"), 5.0).outcome, socket_outcome::done);
    ASSERT_TRUE(shutdown_sending(p.node.get()));
    io_result r;
    EXPECT_EQ(receive_text(p.station.get(), r, 5.0), "block");
    EXPECT_EQ(receive_text(p.station.get(), r, 5.0), "");
    EXPECT_EQ(r.outcome, socket_outcome::closed);

    ASSERT_EQ(send_within(p.station.get(), bytes_of("done"), 5.0).outcome, socket_outcome::done);
    EXPECT_EQ(receive_text(p.node.get(), r, 5.0), "done");
    EXPECT_EQ(r.outcome, socket_outcome::done);
}

// Host names through the system's resolver; dotted text needs none.
TEST(sockets, host_names_resolve_to_ipv4_addresses) {
    const struct {
        const char* name;
        std::optional<std::uint32_t> host;
    } cases[] = {
        {"192.168.1.20", 0xC0A80114},
        {"localhost", IPV4_LOOPBACK},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(resolve_ipv4(c.name, why), c.host) << why;
        EXPECT_EQ(why.empty(), c.host.has_value()) << why;
    }
}

TEST(sockets, ipv4_addresses_as_text) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> host;
    } cases[] = {
        {"127.0.0.1", IPV4_LOOPBACK}, {"0.0.0.0", IPV4_ANY},     {"192.168.1.20", 0xC0A80114},
        {"255.255.255.255", ~0U},     {"1.2.3", std::nullopt},   {"256.1.1.1", std::nullopt},
        {"", std::nullopt},           {" 1.2.3.4", std::nullopt}, {"1.2.3.4.5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4(c.text), c.host) << c.text;
        if (c.host) {
            EXPECT_EQ(ipv4_text(*c.host), c.text);
        }
    }
}

}  // namespace
}  // namespace tsn::platform
