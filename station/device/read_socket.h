// The upload worker's body: one accepted node connection, served on a pool
// thread (runtime/worker_pool.h) that bears the worker's name "TCP-%06d".
// The node authenticates with its key, hands over its retained memory, gets
// it back with its next sleep interval and clock factor written in, and
// uploads one measurement block; then the upload is evaluated and stored
// (upload_store.h). The session's state is in upload_session.h, the wire
// format in proto/upload_proto.h.
//
// Nothing a peer sends can stop the station: a message that fails a check
// (an ID that is not registered or not UTF-8, no key, a wrong digest, an
// unusable sample time) is reported and ends that session; a socket error of
// the connection (reset, aborted, given up by the network) ends that session
// only, and so does a node that stays silent for NODE_TIME_OUT or has not
// delivered its whole upload by the session's deadline (SESSION_MAX seconds
// after its first byte: a peer that trickles one byte at a time never
// reaches the read time-out).
//
// Threads: one call per worker; the worker owns its socket and closes
// it, taking it out of WORKER_SOCKETS first (the listener lists it there, so
// that shutdown can end a read at once).
#pragma once

#include <string>

#include "core/station.h"
#include "device/upload_session.h"
#include "platform/sockets.h"

namespace tsn {

struct store_env;  // upload_store.h

// How long the worker waits for each read from its node, and for room to
// send each reply, in seconds. The listener closes an accepted connection
// that sends nothing within the same time.
inline constexpr double NODE_TIME_OUT = 8.0;

// The clock of session deadlines: a whole session must be over by its
// deadline whatever the wall clock does meanwhile.
using session_clock = worker_registry::clock;

// Serves the connection conn from the node at peer; by deadline the node
// must have delivered its upload, else the connection is closed as if the
// node had gone silent (m0070).
// Before decoding it waits while a live worker bears predecessor; at its
// very end it removes its node's mark from UDP_TCP_STAT and sets
// LAST_TCP_END. Failures are passed to my_raise, never thrown.
void read_socket(station& stn, platform::socket_handle conn, const peer_address& peer, const std::string& predecessor,
                 session_clock::time_point deadline = session_clock::time_point::max());

// The session itself, for read_socket and tests: reads the connection until
// it ends (each read and send waiting at most time_out seconds, and none
// past deadline), closes conn (owned from the call on), then evaluates and
// stores the upload into env.
// It marks the node connected in UDP_TCP_STAT once its key is proven, and
// leaves LAST_TCP_END alone. Throws on failures that are
// no fault of the peer (no configuration in force, a file error, a record
// that does not encode back to the bytes received).
void serve_upload(upload_session& s, platform::socket_handle conn, const std::string& predecessor,
                  const store_env& env, double time_out = NODE_TIME_OUT,
                  session_clock::time_point deadline = session_clock::time_point::max());

}  // namespace tsn
