/*
 * Wraps the platform's cryptography calls so that a failed digest or random fill surfaces as an
 * exception, not as an unusable result. The text overloads view the caller's characters as bytes
 * without copying them.
 */
#include "common/digest.h"

#include <stdexcept>

#include "common/byte_view.h"
#include "platform/crypto.h"

namespace tsn {

md5_digest md5(std::span<const std::uint8_t> bytes) {
    md5_digest out{};
    if (!platform::md5_digest_of(bytes, out)) throw std::runtime_error("MD5 digest failed");
    return out;
}

md5_digest md5(std::string_view bytes) { return md5(as_bytes(bytes)); }

std::string md5_bytes(std::string_view bytes) {
    const md5_digest d = md5(bytes);
    // The view carries its length, so zero bytes inside the digest do not cut the string short.
    return std::string(as_chars(d));
}

void random_bytes(std::span<std::uint8_t> out) {
    if (!platform::fill_random(out)) throw std::runtime_error("no random bytes available");
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return platform::equal_in_constant_time(a, b);
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    return platform::equal_in_constant_time(as_bytes(a), as_bytes(b));
}

}  // namespace tsn
