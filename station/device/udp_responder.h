// The UDP time service. A node that wakes up first asks the station for the
// time: a 28-byte request to UDP port 14665. The station answers with 52
// bytes to the node's port 4000: its time at reception shifted back by the
// time the node says has passed, and an MD5 digest made with the node's key
// so the node can trust the answer (the messages: proto/time_msg.h). Every
// answered node is marked in UDP_TCP_STAT until its upload ends (how long
// such a mark holds data management: core/state.h); a node that keeps
// asking within a short window is warned about (it probably cannot verify
// the answers: a key file that does not match the node's).
//
// The answer's digest has the shape of the proof of the key that an upload
// connection asks of its node over the station's nonce (proto/upload_proto.h).
// A request whose nonce is one the station issued to a connection, and
// still holds or lately held (issued_nonces in core/state.h), would get
// exactly that proof: it is refused.
//
// Nothing a datagram carries can stop the service: every datagram that fails
// a check is reported (event log and a "!!" console line) and not answered,
// and a socket error on one datagram is reported and the service goes on.
//
// Threads: udp_serve runs on the station's "UDP" thread; a udp_time_service
// belongs to the one thread that feeds it. The pure functions may be called
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/station.h"
#include "device/peer_address.h"
#include "proto/time_msg.h"

namespace tsn {

inline constexpr std::size_t UDP_BUF_SIZE = 4096;  // one receive; longer datagrams are cut

// Repeat windows: a node that asks REPEAT_WARN_COUNT times within its window
// is warned about.
inline constexpr double REPEAT_WINDOW = 60.0;
inline constexpr double REPEAT_WINDOW_CONT = 30.0;  // node in continuous mode
inline constexpr int REPEAT_WARN_COUNT = 3;

// The other-sender check drops a request whose ID is that of the last
// request while its sender differs from the previous datagram's (the same
// node seen at two addresses, or a stray copy). Anyone can send datagrams
// with a node's ID from ports of their own, placing one before each of the
// node's requests, so the check never refuses a sender (host and port)
// twice in a row for one ID: the next request of that ID from a sender it
// refused, within REPEAT_WINDOW of the refusal, passes the check and goes
// on to the later ones. A node that retries from its port is therefore
// answered at its second try at the latest, however many requests with its
// ID come from elsewhere; once a request of the sender passed, the check
// may refuse it again. The service remembers at most
// OTHER_SENDER_REFUSALS_MAX refusals made within the window; while that
// many are remembered the check refuses nobody new, so the bound holds under
// any flood.
inline constexpr std::size_t OTHER_SENDER_REFUSALS_MAX = 4096;

// The local time of t with a strftime pattern, then "." and the milliseconds
// of t, cut (not rounded) after taking t to the microsecond.
std::string ms_time_text(double t, const char* pattern);

// What the registry says about one node ID.
struct node_entry {
    std::optional<std::string> tag;  // none: not registered
    std::optional<std::string> key;  // none: no valid key file
    bool continuous = false;         // in continuous mode
};
using registry_lookup = std::function<node_entry(std::string_view id)>;

// The configuration object in force: tag, then (for a tagged node) key, then
// (for a node with both) continuous mode. Throws std::logic_error before a
// configuration is in force.
node_entry lookup_in_force(const station& stn, std::string_view id);

// The checks, the repeat table and the answers of the service, without the
// sockets.
class udp_time_service {
public:
    // Looks nodes up in the configuration in force of stn.
    explicit udp_time_service(station& stn);
    udp_time_service(station& stn, registry_lookup lookup);

    // Handles one datagram received from `from` at time t: runs the checks in
    // order (empty, length, same bytes as the previous datagram, same ID as
    // the last request from another sender than the previous datagram's
    // within the bound above, ID not valid UTF-8 or without a tag, no key,
    // a nonce live in stn.NONCES at t), reports a failed check and returns
    // nothing; otherwise notes the request in the repeat table, shows the
    // "++ UDP" line, marks the node in UDP_TCP_STAT and returns the answer.
    // Throws only on failures that are no fault of the datagram (no
    // configuration, no random bytes, no digest).
    std::optional<time_answer> on_datagram(std::span<const std::uint8_t> data, const peer_address& from, double t);

private:
    struct repeat_entry {
        double first = 0;  // first request in the current window
        int count = 0;
        bool logged = false;
    };

    void note_repeat(const std::string& id, const std::string& tag, double t, double window);
    // The other-sender check for a request of id from `from` at t; the
    // request follows one of id from another sender (other_sender). True
    // when it refuses the request, which it then remembers; a remembered
    // refusal of the same ID and sender is forgotten as this request passes.
    bool refuse_other_sender(const std::string& id, const peer_address& from, bool other_sender, double t);
    // cnonce and the answer's trailing bytes, from a pool refilled from the
    // system's random source (one call per RANDOM_POOL_SIZE bytes).
    void fresh_random(nonce4& cnonce, nonce4& tail);

    static constexpr std::size_t RANDOM_POOL_SIZE = 4096;

    station& stn_;
    registry_lookup lookup_;
    bool has_prev_ = false;  // a datagram was received before
    std::vector<std::uint8_t> prev_bytes_;
    peer_address prev_from_;
    std::optional<std::string> last_id_;  // of the last datagram past the repeated-bytes check
    std::map<std::string, repeat_entry> repeats_;
    // The same entries ordered by first-request time, so the expired ones are
    // found at the front without looking at the others.
    std::multimap<double, std::string> repeats_by_first_;
    // Refusals of the other-sender check not yet followed by a request of
    // the same ID and sender: by ID and sender (refusal_key_), the time of
    // the refusal. And every refusal of the last REPEAT_WINDOW seconds in
    // the order made, so the expired ones are found at the front: at most
    // OTHER_SENDER_REFUSALS_MAX, the remembered ones among them.
    std::unordered_map<std::string, double> refused_;
    std::deque<std::pair<double, std::string>> refused_order_;
    std::string refusal_key_;  // the key being looked up, its room reused
    std::array<std::uint8_t, RANDOM_POOL_SIZE> random_pool_{};
    std::size_t random_used_ = RANDOM_POOL_SIZE;
};

// Where the service listens and answers.
struct udp_config {
    std::string host;          // local IPv4 address to receive on; empty: all
    int rx_port = BCAST_PORT;  // receive port (0: one the system chooses)
    int tx_port = TX_PORT;     // the nodes' port that receives the answers
    double busy_wait = 1.0;    // seconds to wait after telling that the port is in use
    // Told the receive port once it is bound (for callers that bind port 0).
    std::function<void(int port)> on_bound;
};

// The service: binds, then answers time requests while RUN_UDP is set,
// waiting at most 10 ms for each datagram. A receive port already in use
// means another copy of the station runs: it stops the station (RUN_TCP
// cleared, STOP_DATA_MAN set), tells so and returns. Any failure that is not
// a single datagram's goes to my_raise, and the service returns.
void udp_serve(station& stn, const udp_config& cfg);

// The station's UDP thread body: udp_serve on the station's fixed ports.
void udp_responder(station& stn);

}  // namespace tsn
