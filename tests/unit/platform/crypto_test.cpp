// The system's cryptography through the crypto seam: MD5 of known inputs,
// random bytes, and the constant-time comparison's answers. The same source
// runs on POSIX and, cross-built, on Windows.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tsn::platform {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (const auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// Two known digests through the seam, one of them over more than one
// 64-byte block (the whole test suite of RFC 1321 is the digest test's).
TEST(crypto, md5_of_known_inputs) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, MD5_DIGEST_SIZE> d{};
        ASSERT_TRUE(md5_digest_of(bytes_of(c.input), d)) << c.input;
        EXPECT_EQ(hex(d), c.digest) << c.input;
    }
}

// Digests follow each other without a trace of the one before (the POSIX
// side keeps one context per thread and resets it).
TEST(crypto, md5_of_the_same_bytes_is_the_same_after_other_digests) {
    std::array<std::uint8_t, MD5_DIGEST_SIZE> first{};
    std::array<std::uint8_t, MD5_DIGEST_SIZE> again{};
    const std::vector<std::uint8_t> big(1 << 20, 0xA5);
    ASSERT_TRUE(md5_digest_of(bytes_of("abc"), first));
    ASSERT_TRUE(md5_digest_of(big, again));
    ASSERT_TRUE(md5_digest_of(bytes_of("abc"), again));
    EXPECT_EQ(first, again);
}

TEST(crypto, random_bytes_fill_the_whole_buffer) {
    std::vector<std::uint8_t> a(4096, 0);
    std::vector<std::uint8_t> b(4096, 0);
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(a, b);
    // The last bytes are filled too (a short fill would leave zeros there):
    // 64 zero bytes in a row come by chance once in 2^512.
    EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_TRUE(fill_random({}));
}

TEST(crypto, constant_time_comparison) {
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"xbc", "abc", false},                                  // first byte
        {"abd", "abc", false},                                  // last byte
        {"ab", "abc", false},                                   // a prefix
        {"abc", "ab", false},
        {std::string("\0", 1), "", false},
        {"\x80", std::string("\0", 1), false},                  // the high bit alone
        {"\x01\xff", std::string("\0\0", 2), false},            // differences that add up to 256
        {std::string(64, 'k'), std::string(64, 'k'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_in_constant_time(bytes_of(c.a), bytes_of(c.b)), c.equal) << hex(bytes_of(c.a)) << " "
                                                                                  << hex(bytes_of(c.b));
    }
}

}  // namespace
}  // namespace tsn::platform
