// Windows has no batch receive: one recvfrom per datagram. The socket must
// be non-blocking (Winsock has no per-call flag for it). Winsock reports
// failures through WSAGetLastError; the caller reads errno, so the codes it
// tells apart are translated.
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

}  // namespace

namespace detail {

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

int receive_datagrams(int fd, std::span<datagram_slot> slots) noexcept {
    return detail::receive_datagrams_singly(fd, slots);
}

}  // namespace tsn::platform
