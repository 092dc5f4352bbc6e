// The peer of a node connection or a datagram, as a value from the moment it
// is accepted or received to the last line that names it.
//
// Threads: a plain value; copy it freely.
#pragma once

#include <string>

#include "platform/sockets.h"

namespace tsn {

struct peer_address {
    std::string host;  // dotted IPv4 address
    int port = 0;

    bool operator==(const peer_address&) const = default;
};

// The sender or peer at an IPv4 address and port.
peer_address peer_of(const platform::ipv4_endpoint& e);

// "('host', port)", as the station's messages name a peer.
std::string address_text(const peer_address& p);

}  // namespace tsn
