// Windows has no batch calls: one recvfrom or sendto per datagram. The
// receiving socket must be non-blocking (Winsock has no per-call flag for
// it). A datagram longer than its room fills the room and is reported as
// too long (WSAEMSGSIZE): here that is a datagram, cut. Failures stay in
// WSAGetLastError for last_socket_error(); the raw-address form translates
// them into errno, where its caller reads them.
#include "platform/datagrams.h"

#include "platform/win32_headers.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tsn::platform {

namespace {

int errno_of(int wsa) noexcept {
    switch (wsa) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINTR: return EINTR;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMSGSIZE: return EMSGSIZE;
    default: return EIO;
    }
}

sockaddr_in to_sockaddr(ipv4_endpoint e) noexcept {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.host);
    a.sin_port = htons(e.port);
    return a;
}

ipv4_endpoint from_sockaddr(const sockaddr_in& a) noexcept { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

int clamp_int(std::size_t n) noexcept { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

namespace detail {

int receive_datagrams_singly(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    const std::size_t limit = std::min<std::size_t>(batch.size(), INT_MAX);
    int got = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        incoming_datagram& d = batch[i];
        sockaddr_in from{};
        int from_len = sizeof from;
        const int n = ::recvfrom(static_cast<SOCKET>(s), reinterpret_cast<char*>(d.room.data()),
                                 clamp_int(d.room.size()), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEMSGSIZE) return got > 0 ? got : -1;
        d.length = n == SOCKET_ERROR ? d.room.size() : static_cast<std::size_t>(n);
        d.from = from_sockaddr(from);
        ++got;
    }
    return got;
}

int send_datagrams_singly(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    const std::size_t limit = std::min<std::size_t>(batch.size(), INT_MAX);
    int sent = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        const sockaddr_in to = to_sockaddr(batch[i].to);
        const int n = ::sendto(static_cast<SOCKET>(s), reinterpret_cast<const char*>(batch[i].bytes.data()),
                               clamp_int(batch[i].bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                               sizeof to);
        if (n == SOCKET_ERROR) return sent > 0 ? sent : -1;
        ++sent;
    }
    return sent;
}

int receive_datagrams_singly(int fd, std::span<datagram_slot> slots) noexcept {
    const std::size_t limit = std::min<std::size_t>(slots.size(), INT_MAX);
    int got = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        datagram_slot& s = slots[i];
        int sender_len = static_cast<int>(s.sender_capacity);
        const int n = ::recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(s.data),
                                 static_cast<int>(std::min<std::size_t>(s.capacity, INT_MAX)), 0,
                                 static_cast<sockaddr*>(s.sender), s.sender != nullptr ? &sender_len : nullptr);
        int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
        // A datagram longer than the room: Winsock fills the room and says so.
        if (err == WSAEMSGSIZE) err = 0;
        if (err != 0) {
            if (got > 0) return got;
            errno = errno_of(err);
            return -1;
        }
        s.length = n == SOCKET_ERROR ? s.capacity : static_cast<std::size_t>(n);
        s.sender_length = s.sender != nullptr ? static_cast<std::size_t>(sender_len) : 0;
        ++got;
    }
    return got;
}

}  // namespace detail

int receive_datagrams(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    return detail::receive_datagrams_singly(s, batch);
}

int send_datagrams(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    return detail::send_datagrams_singly(s, batch);
}

int receive_datagrams(int fd, std::span<datagram_slot> slots) noexcept {
    return detail::receive_datagrams_singly(fd, slots);
}

}  // namespace tsn::platform
