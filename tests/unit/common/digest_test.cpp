/*
 * Checks MD5 against known digests, that random filling changes a buffer, and that the
 * constant-time comparison tells equal from unequal input. Digests pass through a local hex
 * writer, so a mismatch prints as readable text, and the byte-string form is then held to the same
 * digest. The tests share no state and can run in any order.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The high half of a byte comes first and leading zeros are kept: 0x0c gives "0c", so two digits
// stand for each byte.
std::string hex(const tsn::md5_digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (const auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// The test suite of RFC 1321, and bytes that are not text.
TEST(digest, Md5KnownVectors) {
    struct md5_case {
        // A std::string, because the last case holds a zero byte, at which a C string would end.
        std::string input;
        const char* hex;
    };
    const md5_case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(tsn::md5(c.input)), c.hex) << c.input;
        const tsn::md5_digest d = tsn::md5(c.input);
        // Built with an explicit length, since a digest may hold zero bytes: the sixth byte of the
        // one for empty input is 00.
        EXPECT_EQ(tsn::md5_bytes(c.input), std::string(reinterpret_cast<const char*>(d.data()), d.size()));
    }
}

TEST(digest, RandomBytesFillTheBuffer) {
    // Both start as zeros, so a call that wrote nothing would leave them equal and fail the check.
    std::array<std::uint8_t, 64> a{};
    std::array<std::uint8_t, 64> b{};
    tsn::random_bytes(a);
    tsn::random_bytes(b);
    EXPECT_NE(a, b);  // 2^-512 chance of a false alarm
    tsn::random_bytes(std::span<std::uint8_t>());  // nothing to fill
}

TEST(digest, ConstantTimeCompare) {
    EXPECT_TRUE(tsn::equal_constant_time("", ""));
    EXPECT_TRUE(tsn::equal_constant_time("abc", "abc"));
    EXPECT_FALSE(tsn::equal_constant_time("abc", "abd"));
    // A common prefix is not enough: the lengths must agree too.
    EXPECT_FALSE(tsn::equal_constant_time("abc", "ab"));
    const std::array<std::uint8_t, 3> x{1, 2, 3};
    const std::array<std::uint8_t, 3> y{1, 2, 4};
    EXPECT_TRUE(tsn::equal_constant_time(std::span<const std::uint8_t>(x), std::span<const std::uint8_t>(x)));
    EXPECT_FALSE(tsn::equal_constant_time(std::span<const std::uint8_t>(x), std::span<const std::uint8_t>(y)));
}

}  // namespace
