#include "device/peer_address.h"

#include <arpa/inet.h>

namespace tsn {

peer_address peer_of(const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host) == nullptr) return {"?", ntohs(a.sin_port)};
    return {host, ntohs(a.sin_port)};
}

std::string address_text(const peer_address& p) { return "('" + p.host + "', " + std::to_string(p.port) + ")"; }

}  // namespace tsn
