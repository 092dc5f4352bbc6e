// The upload worker's body: one accepted node connection, served on a
// thread of its own named "TCP-%06d".
//
// Threads: one call per worker thread; the worker owns its socket and closes
// it. The decoder list is shared with the other workers and the listener.
#pragma once

#include <string>

#include "core/state.h"

namespace tsn {

// Serves the connection fd from the peer at address ("('host', port)").
// Before decoding it waits while a live worker bears predecessor; at its
// very end it removes its node's mark from UDP_TCP_STAT and sets
// _LAST_TCP_END. Failures are passed to my_raise, never thrown.
void read_socket(int fd, const std::string& address, decoder_list& decoders, const std::string& predecessor);

}  // namespace tsn
