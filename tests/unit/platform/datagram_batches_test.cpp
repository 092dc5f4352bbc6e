// Datagrams in batches over 127.0.0.1 with the senders and destinations as
// IPv4 endpoints: by the batch calls and by the one-datagram-per-call ways
// that stand in where the batch calls are missing (always, on Windows).
// Both give the same datagrams in order, with their senders, cut to their
// room; a receive never waits. The same source runs on POSIX and,
// cross-built, on Windows.
#include "platform/datagrams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tsn::platform {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A non-blocking datagram socket on a port of 127.0.0.1 the system chooses.
struct udp_socket {
    unique_socket s{open_socket(socket_kind::datagram)};
    ipv4_endpoint at;
    udp_socket() {
        EXPECT_TRUE(s && bind_socket(s.get(), {IPV4_LOOPBACK, 0}) && set_non_blocking(s.get(), true))
            << last_socket_error().code.message();
        at = local_endpoint(s.get()).value_or(ipv4_endpoint{});
    }
};

// n rooms of `room` bytes each.
struct inbox {
    inbox(std::size_t n, std::size_t room) : bufs(n, std::vector<std::uint8_t>(room)), batch(n) {
        for (std::size_t i = 0; i < n; ++i) batch[i].room = bufs[i];
    }
    std::string text(std::size_t i) const {
        return std::string(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(batch[i].length));
    }
    std::vector<std::vector<std::uint8_t>> bufs;
    std::vector<incoming_datagram> batch;
};

// Received until n have come or a wait of a few seconds ran out: loopback
// datagrams are queued when the send returns on Linux, a moment later on
// some systems.
int receive_some(int (*receive)(socket_handle, std::span<incoming_datagram>) noexcept, const udp_socket& rx,
                 inbox& in, std::size_t n) {
    std::size_t got = 0;
    for (int tries = 0; got < n && tries < 100; ++tries) {
        poll_entry e{rx.s.get()};
        wait_any_readable({&e, 1}, 50);
        const int k = receive(rx.s.get(), std::span(in.batch).subspan(got));
        if (k > 0) got += static_cast<std::size_t>(k);
    }
    return static_cast<int>(got);
}

const struct {
    const char* name;
    int (*receive)(socket_handle, std::span<incoming_datagram>) noexcept;
    int (*send)(socket_handle, std::span<const outgoing_datagram>) noexcept;
} ways[] = {
    {"batch calls", &receive_datagrams, &send_datagrams},
    {"one per call", &detail::receive_datagrams_singly, &detail::send_datagrams_singly},
};

TEST(datagram_batches, sent_and_received_in_order_with_senders_and_cut_to_the_room) {
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const udp_socket rx;
        const udp_socket a;
        const udp_socket b;
        const std::string first = "first";
        const std::string empty;  // an empty datagram is a datagram
        const std::string long_one = std::string(40, 'x') + "tail";
        const outgoing_datagram from_a[] = {{bytes_of(first), rx.at}, {bytes_of(long_one), rx.at}};
        const outgoing_datagram from_b[] = {{bytes_of(empty), rx.at}};
        ASSERT_EQ(way.send(a.s.get(), std::span(from_a).first(1)), 1);
        ASSERT_EQ(way.send(b.s.get(), std::span(from_b)), 1);
        ASSERT_EQ(way.send(a.s.get(), std::span(from_a).subspan(1)), 1);

        inbox in(8, 32);
        ASSERT_EQ(receive_some(way.receive, rx, in, 3), 3);
        EXPECT_EQ(in.text(0), "first");
        EXPECT_EQ(in.text(1), "");
        EXPECT_EQ(in.text(2), std::string(32, 'x'));
        EXPECT_EQ(in.batch[0].from, a.at);
        EXPECT_EQ(in.batch[1].from, b.at);
        EXPECT_EQ(in.batch[2].from, a.at);

        // Nothing queued: no wait, -1 with would_block.
        EXPECT_EQ(way.receive(rx.s.get(), in.batch), -1);
        EXPECT_EQ(last_socket_error().outcome, socket_outcome::would_block);
    }
}

// More than one batch call takes (64), and more than the rooms: what does
// not fit stays queued for the next call, in order.
TEST(datagram_batches, what_does_not_fit_waits_for_the_next_call) {
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const udp_socket rx;
        const udp_socket tx;
        constexpr std::size_t sent = 150;
        std::vector<std::string> texts;
        std::vector<outgoing_datagram> out;
        for (std::size_t i = 0; i < sent; ++i) texts.push_back(std::to_string(i));
        for (const std::string& t : texts) out.push_back({bytes_of(t), rx.at});
        ASSERT_EQ(way.send(tx.s.get(), out), static_cast<int>(sent));

        inbox in(100, 16);
        ASSERT_EQ(receive_some(way.receive, rx, in, 100), 100);
        inbox rest(100, 16);
        ASSERT_EQ(receive_some(way.receive, rx, rest, sent - 100), static_cast<int>(sent - 100));
        for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(in.text(i), texts[i]);
        for (std::size_t i = 0; i < sent - 100; ++i) EXPECT_EQ(rest.text(i), texts[100 + i]);
    }
}

}  // namespace
}  // namespace tsn::platform
