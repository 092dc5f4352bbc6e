// Receiving datagrams in batches on 127.0.0.1, by the batch call and by the
// one-datagram-per-call way that stands in where the batch call is missing:
// both give the same datagrams, lengths and senders, cut long datagrams to
// their room, never wait, and leave what does not fit for the next call.
#include "platform/datagrams.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsn::platform {
namespace {

// A datagram socket bound to a port of 127.0.0.1 the system chooses.
class udp_socket {
public:
    udp_socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
            throw std::runtime_error("test socket");
        }
    }
    ~udp_socket() { ::close(fd_); }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return ntohs(addr_.sin_port); }
    // Sends to another socket; on loopback the datagram is queued there
    // when this returns.
    void send_to(const udp_socket& to, const std::string& bytes) const {
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr_),
                           sizeof to.addr_),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_;
    sockaddr_in addr_{};
};

// Slots with rooms of `room` bytes each.
struct batch {
    batch(std::size_t n, std::size_t room) : bufs(n, std::string(room, '\0')), senders(n), slots(n) {
        for (std::size_t i = 0; i < n; ++i) {
            slots[i].data = bufs[i].data();
            slots[i].capacity = room;
            slots[i].sender = &senders[i];
            slots[i].sender_capacity = sizeof(sockaddr_in);
        }
    }
    std::string bytes(std::size_t i) const { return bufs[i].substr(0, slots[i].length); }

    std::vector<std::string> bufs;
    std::vector<sockaddr_in> senders;
    std::vector<datagram_slot> slots;
};

using receive_fn = int (*)(int, std::span<datagram_slot>) noexcept;
const struct {
    const char* name;
    receive_fn receive;
} ways[] = {{"batch call", &receive_datagrams}, {"one per call", &detail::receive_datagrams_singly}};

TEST(datagrams, received_in_order_with_lengths_and_senders_and_cut_to_the_room) {
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const udp_socket rx;
        const udp_socket a;
        const udp_socket b;
        a.send_to(rx, "first");
        b.send_to(rx, "");  // an empty datagram is a datagram
        a.send_to(rx, std::string(40, 'x') + "tail");

        batch in(8, 32);
        ASSERT_EQ(way.receive(rx.fd(), in.slots), 3);
        EXPECT_EQ(in.bytes(0), "first");
        EXPECT_EQ(in.bytes(1), "");
        EXPECT_EQ(in.slots[2].length, 32U);
        EXPECT_EQ(in.bytes(2), std::string(32, 'x'));
        const std::uint16_t senders[] = {a.port(), b.port(), a.port()};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(in.slots[i].sender_length, sizeof(sockaddr_in));
            EXPECT_EQ(in.senders[i].sin_family, AF_INET);
            EXPECT_EQ(ntohs(in.senders[i].sin_port), senders[i]);
        }

        // Nothing queued: no wait, -1 with EAGAIN.
        errno = 0;
        EXPECT_EQ(way.receive(rx.fd(), in.slots), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    }
}

// More than one batch call takes (64), and more than the slots: what does
// not fit stays queued for the next call, in order.
TEST(datagrams, what_does_not_fit_waits_for_the_next_call) {
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const udp_socket rx;
        const udp_socket tx;
        constexpr int sent = 150;
        for (int i = 0; i < sent; ++i) tx.send_to(rx, std::to_string(i));

        batch in(100, 16);
        ASSERT_EQ(way.receive(rx.fd(), in.slots), 100);
        batch rest(100, 16);
        ASSERT_EQ(way.receive(rx.fd(), rest.slots), sent - 100);
        for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(in.bytes(i), std::to_string(i));
        for (std::size_t i = 0; i < std::size_t{sent - 100}; ++i) EXPECT_EQ(rest.bytes(i), std::to_string(100 + i));

        EXPECT_EQ(way.receive(rx.fd(), std::span<datagram_slot>()), 0);
    }
}

TEST(datagrams, a_socket_that_is_not_one_fails_at_once) {
    const int fd = ::dup(STDERR_FILENO);
    ::close(fd);
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        batch in(4, 16);
        errno = 0;
        EXPECT_EQ(way.receive(fd, in.slots), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

}  // namespace
}  // namespace tsn::platform
