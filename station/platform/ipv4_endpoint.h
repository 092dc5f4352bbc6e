// An IPv4 address and port as the station's code holds them: both as
// numbers in host byte order. The sockets and datagram seams take and give
// them; only the platform floor's sources turn them into the system's
// socket addresses (ipv4_sockaddr.h).
#pragma once

#include <cstdint>

namespace tsn::platform {

struct ipv4_endpoint {
    std::uint32_t host = 0;
    std::uint16_t port = 0;
    bool operator==(const ipv4_endpoint&) const = default;
};
inline constexpr std::uint32_t IPV4_ANY = 0;                // every local address
inline constexpr std::uint32_t IPV4_LOOPBACK = 0x7F000001;  // 127.0.0.1

}  // namespace tsn::platform
