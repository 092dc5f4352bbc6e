// The system's IPv4 socket address for an endpoint and back (host and port
// in host byte order in the endpoint, network order in the address). Internal
// to the platform floor's socket and datagram sources of both systems.
#pragma once

#ifdef _WIN32
#include "platform/win32_headers.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "platform/ipv4_endpoint.h"

namespace tsn::platform::detail {

inline sockaddr_in to_sockaddr(ipv4_endpoint e) noexcept {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.host);
    a.sin_port = htons(e.port);
    return a;
}

inline ipv4_endpoint from_sockaddr(const sockaddr_in& a) noexcept {
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

}  // namespace tsn::platform::detail
