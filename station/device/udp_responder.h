// The UDP time service. A node that wakes up first asks the station for the
// time: a 28-byte request to UDP port 14665. The station answers with 52
// bytes to the node's port 4000: its time at reception shifted back by the
// time the node says has passed, and an MD5 digest made with the node's key
// so the node can trust the answer. Every answered node is marked in
// UDP_TCP_STAT until its upload ends; a node that keeps asking within a short
// window is warned about (it probably cannot verify the answers: a key file
// that does not match the node's).
//
// Request (little-endian):  0 ID field (16, NUL-filled) | 16 seq (u32) |
//                          20 elapsed microseconds (u32) | 24 nonce (4)
// Answer:                   0 request bytes 0..19 | 20 answer time (f64) |
//                          28 cnonce (4) | 32 MD5 (16) | 48 random (4)
// MD5 input (56 bytes):     ID field | nonce | cnonce | 32 key bytes from
//                          key_window(seq)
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
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/station.h"

namespace tsn {

inline constexpr std::size_t TIME_REQ_SIZE = 28;
inline constexpr std::size_t TIME_ANS_SIZE = 52;
inline constexpr std::size_t UDP_BUF_SIZE = 4096;  // one receive; longer datagrams are cut
inline constexpr std::size_t ID_FIELD_SIZE = 16;
inline constexpr std::size_t NODE_KEY_SIZE = 64;
inline constexpr std::size_t KEY_WINDOW_SIZE = 32;
// The low bits of seq that choose where the 32-byte key window starts; the
// nodes use the same value.
inline constexpr std::uint32_t KEY_WINDOW_MASK = 0x1F;
static_assert(KEY_WINDOW_MASK + KEY_WINDOW_SIZE <= NODE_KEY_SIZE, "every key window lies inside the key");

// Repeat windows: a node that asks REPEAT_WARN_COUNT times within its window
// is warned about.
inline constexpr double REPEAT_WINDOW = 60.0;
inline constexpr double REPEAT_WINDOW_CONT = 30.0;  // node in continuous mode
inline constexpr int REPEAT_WARN_COUNT = 3;

// Where the key window of an answer to a request with this seq starts.
constexpr std::size_t key_window(std::uint32_t seq) noexcept { return seq & KEY_WINDOW_MASK; }

using nonce4 = std::array<std::uint8_t, 4>;

// One time request, as received.
struct time_request {
    std::array<std::uint8_t, TIME_REQ_SIZE> bytes{};
    std::size_t id_size = 0;  // bytes before the first NUL of the ID field (16 if none)
    bool id_utf8 = false;     // the ID is valid UTF-8
    std::uint32_t seq = 0;
    std::uint32_t elapsed_us = 0;
    nonce4 nonce{};

    // The node ID: raw bytes, unchecked unless id_utf8.
    std::string_view id() const noexcept {
        return {reinterpret_cast<const char*>(bytes.data()), id_size};
    }
};

enum class request_fault { none, empty, bad_length };

struct request_decode {
    request_fault fault = request_fault::none;
    std::size_t length = 0;  // of the datagram
    time_request request{};  // valid when fault is none
};

// Splits a datagram into the fields of a time request. Never throws.
request_decode decode_time_request(std::span<const std::uint8_t> data) noexcept;

using time_answer = std::array<std::uint8_t, TIME_ANS_SIZE>;

// The answer to req: answer_time (seconds since the epoch) and the digest
// made with the node's 64-byte key, cnonce and the trailing random bytes.
// Throws std::invalid_argument for a key shorter than 64 bytes and
// std::runtime_error when the digest fails.
time_answer build_time_answer(const time_request& req, double answer_time, std::string_view key,
                              const nonce4& cnonce, const nonce4& tail);

// A datagram's sender.
struct udp_peer {
    std::string host;
    int port = 0;

    bool operator==(const udp_peer&) const = default;
};

// "('host', port)".
std::string address_text(const udp_peer& p);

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
    // the last request from another sender than the previous datagram's,
    // ID not valid UTF-8 or without a tag, no key), reports a failed check and
    // returns nothing; otherwise notes the request in the repeat table, shows
    // the "++ UDP" line, marks the node in UDP_TCP_STAT and returns the answer.
    // Throws only on failures that are no fault of the datagram (no
    // configuration, no random bytes, no digest).
    std::optional<time_answer> on_datagram(std::span<const std::uint8_t> data, const udp_peer& from, double t);

private:
    struct repeat_entry {
        double first = 0;  // first request in the current window
        int count = 0;
        bool logged = false;
    };

    void note_repeat(const std::string& id, const std::string& tag, double t, double window);
    // cnonce and the answer's trailing bytes, from a pool refilled from the
    // system's random source (one call per RANDOM_POOL_SIZE bytes).
    void fresh_random(nonce4& cnonce, nonce4& tail);

    static constexpr std::size_t RANDOM_POOL_SIZE = 4096;

    station& stn_;
    registry_lookup lookup_;
    bool has_prev_ = false;  // a datagram was received before
    std::vector<std::uint8_t> prev_bytes_;
    udp_peer prev_from_;
    std::optional<std::string> last_id_;  // of the last datagram past the repeated-bytes check
    std::map<std::string, repeat_entry> repeats_;
    // The same entries ordered by first-request time, so the expired ones are
    // found at the front without looking at the others.
    std::multimap<double, std::string> repeats_by_first_;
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
