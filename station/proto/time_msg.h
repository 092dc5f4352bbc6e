// The time exchange on UDP: a node that wakes up first asks the station for
// the time with a 28-byte request; the station answers with 52 bytes: its
// time at reception shifted back by the time the node says has passed, and
// an MD5 digest made with the node's key so the node can trust the answer.
// The station's side decodes requests and encodes answers; the node's side
// builds requests and checks answers. No sockets here: the time service
// (device/udp_responder.h) and the node simulator both build on it.
//
// Request (little-endian):  0 ID field (16, NUL-filled) | 16 seq (u32) |
//                          20 elapsed microseconds (u32) | 24 nonce (4)
// Answer:                   0 request bytes 0..19 | 20 answer time (f64) |
//                          28 cnonce (4) | 32 MD5 (16) | 48 random (4)
// MD5 input (56 bytes):     ID field | nonce | cnonce | 32 key bytes from
//                          key_window(seq)
//
// Decoding never throws on bytes from the network. Building an answer throws
// std::invalid_argument for a key shorter than 64 bytes (the caller's
// mistake) and std::runtime_error when the digest library fails.
//
// Threads: pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/node_ident.h"

namespace tsn {

inline constexpr std::size_t TIME_REQ_SIZE = 28;
inline constexpr std::size_t TIME_ANS_SIZE = 52;
inline constexpr std::size_t KEY_WINDOW_SIZE = 32;
// The low bits of seq that choose where the 32-byte key window starts; the
// nodes use the same value.
inline constexpr std::uint32_t KEY_WINDOW_MASK = 0x1F;
static_assert(KEY_WINDOW_MASK + KEY_WINDOW_SIZE <= NODE_KEY_SIZE, "every key window lies inside the key");

// Where the key window of an answer to a request with this seq starts.
constexpr std::size_t key_window(std::uint32_t seq) noexcept { return seq & KEY_WINDOW_MASK; }

using time_request_msg = std::array<std::uint8_t, TIME_REQ_SIZE>;
using time_answer = std::array<std::uint8_t, TIME_ANS_SIZE>;

// ---- Station side ------------------------------------------------------------------

// One time request, as received.
struct time_request {
    time_request_msg bytes{};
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

// The answer to req: answer_time (seconds since the epoch) and the digest
// made with the node's 64-byte key, cnonce and the trailing random bytes.
time_answer build_time_answer(const time_request& req, double answer_time, std::string_view key,
                              const nonce4& cnonce, const nonce4& tail);

// ---- Node side ---------------------------------------------------------------------

// A time request: the ID field, seq, the microseconds the node says have
// passed since it woke, and its nonce.
time_request_msg build_time_request(const id_field& field, std::uint32_t seq, std::uint32_t elapsed_us,
                                    const nonce4& nonce) noexcept;

// Why an answer is not the station's answer to a request.
enum class answer_fault { none, bad_length, not_echoed, digest_mismatch };

// An answer checked by the node that sent the request.
struct answer_check {
    answer_fault fault = answer_fault::none;
    double answer_time = 0.0;  // bit for bit as sent; meaningful when fault is none
};

// Checks an answer to request: 52 bytes, the request's first 20 bytes (ID
// field and seq) echoed, the digest made with the node's key (constant-time
// comparison). Throws as build_time_answer does for a short key.
answer_check check_time_answer(std::span<const std::uint8_t> answer, const time_request_msg& request,
                               std::string_view key);

}  // namespace tsn
