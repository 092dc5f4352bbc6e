// The upload protocol on TCP port 14665: message layouts, digests and the
// bookkeeping of the measurement bytes, without any socket. The station's
// upload worker (device/read_socket.h) and the node simulator both build on
// it.
//
// All multi-byte numbers are little-endian. ID fields and nonces are those
// of proto/node_ident.h. The key is the node's 64-byte key; both digests below use its first
// 32 bytes (no key window: that is the time answer's rule only).
//
// One connection, in order:
//
//   node -> station  authentication request, 40 bytes
//       0  16  ID field
//      16  20  node's data (not read by the station)
//      36   4  node nonce
//
//   station -> node  challenge reply, 40 bytes
//       0  16  the request's ID field, byte for byte
//      16   4  cnonce: 4 fresh random bytes
//      20  16  MD5( request[0..15] | request[36..39] | cnonce | key[0..31] )   (56 bytes)
//      36   4  nonce: 4 fresh random bytes, kept for the rest of the connection
//
//   node -> station  retained-memory packet, 552 bytes
//       0  16  ID field
//      16   4  node's value
//      20  16  MD5( packet[0..15] | nonce | packet[16..19] | key[0..31] )      (56 bytes)
//      36   4  node's data (not read by the station)
//      40 512  retained-memory image (proto/rtc_mem.h)
//
//   station -> node  retained-memory reply, 512 bytes
//       the 200-byte record as the station changed it, then bytes 200..511 of
//       the image received, unchanged
//
//   node -> station  measurement block, 128448 bytes (proto/measure_block.h),
//       in any number of writes; then the node closes the connection.
//
// The station tells the messages apart by the length of each read (at most
// 4096 bytes): before its retained-memory reply, a read of 40 bytes is a
// request and one of 552 bytes a packet; every other read, and after the
// reply every read whatever its length, is measurement data. A second request
// draws a new nonce and discards the measurement data counted so far.
//
// Decoding never throws on bytes from the network: a wrong length gives no
// value. Digests are compared in constant time. The builders throw
// std::invalid_argument only for a key shorter than 32 bytes or an ID that
// does not fit its field (the caller's mistake), and std::runtime_error when
// the digest library fails.
//
// Threads: pure functions, any thread; a measure_buffer belongs to one session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "proto/measure_block.h"
#include "proto/node_ident.h"
#include "proto/rtc_mem.h"

namespace tsn {

inline constexpr std::size_t AUTH_REQ_SIZE = 40;      // node -> station
inline constexpr std::size_t CHALLENGE_SIZE = 40;     // station -> node
inline constexpr std::size_t RTC_PACKET_SIZE = 552;   // node -> station
inline constexpr std::size_t RTC_REPLY_SIZE = RTC_MEM_SIZE;  // station -> node, 512
inline constexpr std::size_t AUTH_KEY_SIZE = 32;      // key bytes that enter a digest
inline constexpr std::size_t NODE_DATA_SIZE_REQ = 20;  // request bytes 16..35
inline constexpr std::size_t RTC_DIGEST_OFFSET = 20;   // of the node's digest in the packet
inline constexpr std::size_t RTC_IMAGE_OFFSET = 40;    // of the image in the packet
inline constexpr std::size_t UPLOAD_BLOCK_SIZE = MEASURE_BLOCK_SIZE;  // 128448, a complete measurement block
static_assert(RTC_PACKET_SIZE == RTC_IMAGE_OFFSET + RTC_MEM_SIZE);

using auth_request_msg = std::array<std::uint8_t, AUTH_REQ_SIZE>;
using challenge_msg = std::array<std::uint8_t, CHALLENGE_SIZE>;
using rtc_packet_msg = std::array<std::uint8_t, RTC_PACKET_SIZE>;
using rtc_image = std::array<std::uint8_t, RTC_REPLY_SIZE>;

// ---- Station side ------------------------------------------------------------------

// What a read is, by its length and by whether the retained-memory reply was
// already sent in this connection.
enum class read_kind { auth_request, rtc_packet, measurement };
read_kind classify_read(std::size_t length, bool rtc_reply_sent) noexcept;

// An authentication request as received.
struct auth_request {
    id_field field{};
    std::string id;        // id_of_field(field), raw bytes
    bool id_utf8 = false;  // id is valid UTF-8
    nonce4 node_nonce{};
};

// The request in a read of exactly 40 bytes; none for any other length.
std::optional<auth_request> decode_auth_request(std::span<const std::uint8_t> msg);

// MD5( field | node_nonce | cnonce | key[0..31] ).
md5_digest challenge_digest(const id_field& field, const nonce4& node_nonce, const nonce4& cnonce,
                            std::string_view key);

// The challenge reply to req.
challenge_msg build_challenge(const auth_request& req, std::string_view key, const nonce4& cnonce,
                              const nonce4& nonce);

// A retained-memory packet as received.
struct rtc_packet {
    id_field field{};
    std::string id;        // id_of_field(field), raw bytes
    bool id_utf8 = false;  // id is valid UTF-8
    nonce4 node_value{};
    md5_digest node_digest{};
    rtc_image image{};
};

// The packet in a read of exactly 552 bytes; none for any other length.
std::optional<rtc_packet> decode_rtc_packet(std::span<const std::uint8_t> msg);

// MD5( field | nonce | node_value | key[0..31] ).
md5_digest packet_digest(const id_field& field, const nonce4& nonce, const nonce4& node_value,
                         std::string_view key);

// True when the packet's digest is the one expected with this connection's
// nonce and the node's key (constant-time comparison).
bool verify_rtc_packet(const rtc_packet& p, const nonce4& nonce, std::string_view key);

// The measurement bytes of one connection: every byte is counted, at most
// one block is kept, and bytes that arrive before the retained-memory
// packet was accepted are counted but not kept.
class measure_buffer {
public:
    // Adds one read. keep: the bytes may be kept (the packet was accepted).
    void append(std::span<const std::uint8_t> bytes, bool keep);
    // Forgets everything (a new request in the same connection).
    void reset() noexcept;
    // Bytes counted so far; none when no measurement data arrived.
    std::optional<std::size_t> length() const noexcept { return count_; }
    // True when exactly one block arrived and all of it was kept.
    bool complete() const noexcept;
    // The bytes kept, at most UPLOAD_BLOCK_SIZE.
    std::span<const std::uint8_t> bytes() const noexcept { return kept_; }

private:
    std::optional<std::size_t> count_;
    std::size_t dropped_ = 0;  // bytes counted but not kept (before the packet, or beyond one block)
    std::vector<std::uint8_t> kept_;
};

// ---- Node side --------------------------------------------------------------------

// An authentication request: field, node_data (up to 20 bytes, the rest 0)
// and the node's nonce.
auth_request_msg build_auth_request(const id_field& field, const nonce4& node_nonce,
                                    std::span<const std::uint8_t> node_data = {});

// Why a reply of the station is not acceptable.
enum class reply_fault { none, bad_length, id_mismatch, digest_mismatch, tail_mismatch };

// A challenge reply checked by the node that sent request.
struct challenge_check {
    reply_fault fault = reply_fault::none;
    nonce4 cnonce{};
    nonce4 nonce{};  // to put into the packet's digest
};

// Checks the station's challenge reply: 40 bytes, the request's ID field
// echoed, the digest made with the node's key.
challenge_check check_challenge(std::span<const std::uint8_t> reply, const auth_request_msg& request,
                                std::string_view key);

// A retained-memory packet: field, node_value, the digest made with the
// station's nonce, node_data (up to 4 bytes, the rest 0) and the image.
rtc_packet_msg build_rtc_packet(const id_field& field, const nonce4& nonce, const nonce4& node_value,
                                std::span<const std::uint8_t, RTC_REPLY_SIZE> image, std::string_view key,
                                std::span<const std::uint8_t> node_data = {});

// Checks the station's retained-memory reply against the image sent: 512
// bytes, bytes 200..511 unchanged.
reply_fault check_rtc_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t, RTC_REPLY_SIZE> sent);

}  // namespace tsn
