// Windows has no batch calls: one recvfrom or sendto per datagram. The
// receiving socket must be non-blocking (Winsock has no per-call flag for
// it). A datagram longer than its room fills the room and is reported as
// too long (WSAEMSGSIZE): here that is a datagram, cut. Failures stay in
// WSAGetLastError for last_socket_error().
#include "platform/datagrams.h"
#include "platform/ipv4_sockaddr.h"

#include "platform/win32_headers.h"

#include <algorithm>
#include <climits>

namespace tsn::platform {

namespace {

using detail::from_sockaddr;
using detail::to_sockaddr;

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

}  // namespace detail

int receive_datagrams(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    return detail::receive_datagrams_singly(s, batch);
}

int send_datagrams(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    return detail::send_datagrams_singly(s, batch);
}

}  // namespace tsn::platform
