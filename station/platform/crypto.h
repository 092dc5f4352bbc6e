// The cryptography the station needs from the system: MD5 digests, random
// bytes from its cryptographic source, and a comparison whose time does not
// depend on where two byte strings differ. OpenSSL's libcrypto on POSIX;
// the system's CNG (bcrypt) on Windows.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tsn::platform {

inline constexpr std::size_t MD5_DIGEST_SIZE = 16;

// Writes the MD5 digest of bytes to out. False when the system's
// implementation fails or has no MD5; out is then undefined.
bool md5_digest_of(std::span<const std::uint8_t> bytes, std::span<std::uint8_t, MD5_DIGEST_SIZE> out) noexcept;

// Fills out from the system's cryptographic random source. False when it
// cannot.
bool fill_random(std::span<std::uint8_t> out) noexcept;

// True when a and b have the same size and the same bytes. For equal sizes
// the time taken depends on the size only.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace tsn::platform
