// MD5 digests, cryptographic random bytes and a constant-time comparison,
// as the status file and the node authentication need them (the system's
// cryptography through platform/crypto.h).
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tsn {

inline constexpr std::size_t MD5_SIZE = 16;
using md5_digest = std::array<std::uint8_t, MD5_SIZE>;

// The MD5 digest of bytes. Throws std::runtime_error when the library fails.
md5_digest md5(std::span<const std::uint8_t> bytes);
md5_digest md5(std::string_view bytes);

// The same digest as 16 raw bytes in a string.
std::string md5_bytes(std::string_view bytes);

// Fills out from the operating system's cryptographic random source.
// Throws std::runtime_error when no random bytes can be had.
void random_bytes(std::span<std::uint8_t> out);

// True when a and b have the same size and the same bytes; the time taken
// does not depend on where they differ.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace tsn
