/*
 * Turns a socket endpoint into a comparable host-and-port value, and that into message text.
 */
#include "device/peer_address.h"

namespace tsn {

peer_address peer_of(const platform::ipv4_endpoint& e) { return {platform::ipv4_text(e.host), e.port}; }

std::string address_text(const peer_address& p) { return "('" + p.host + "', " + std::to_string(p.port) + ")"; }

}  // namespace tsn
