// What names and authenticates a node on the wire, in the time exchange and
// in the upload session alike: the 16-byte ID field, the node's 64-byte key
// and the 4-byte nonces.
//
// An ID field is the node ID in ASCII (UTF-8), filled up with NUL bytes to 16
// bytes; the ID is the bytes before the first NUL (all 16 when there is
// none). The key is the node's secret as its key file holds it after the ID
// field; which of its bytes enter a digest is each message's own rule.
//
// Threads: pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tsn {

inline constexpr std::size_t ID_FIELD_SIZE = 16;
inline constexpr std::size_t NODE_KEY_SIZE = 64;

using id_field = std::array<std::uint8_t, ID_FIELD_SIZE>;
using nonce4 = std::array<std::uint8_t, 4>;

// The ID field of an ID: its bytes, then NUL bytes up to 16. None for an ID
// longer than 16 bytes or one that holds a NUL byte.
std::optional<id_field> make_id_field(std::string_view id) noexcept;

// The node ID a field carries: its bytes before the first NUL (all 16 when
// there is none), raw.
std::string id_of_field(std::span<const std::uint8_t, ID_FIELD_SIZE> field);

}  // namespace tsn
