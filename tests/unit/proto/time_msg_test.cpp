// The time exchange's codec: request decoding (length faults, fields, the ID
// up to its first NUL), the key window, the answer byte by byte with its
// digest against an independently built MD5 input, and the node's side:
// requests it builds and its check of an answer.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/text.h"
#include "proto/time_msg.h"
#include "time_exchange.h"

namespace tsn {
namespace {

using testing::answer_time_of;
using testing::bytes;
using testing::digest_of;
using testing::expected_digest;
using testing::request;

// The step of 11 is odd, so all the key's bytes differ and moving the window by one place changes
// the bytes that go into the digest.
std::string test_key() {
    std::string k(NODE_KEY_SIZE, '\0');
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>((37 + i * 11) & 0xFF);
    return k;
}

TEST(udp_request, decodes_length_faults_and_fields) {
    struct length_case {
        std::size_t size;
        request_fault fault;
    };
    // Only 28 bytes make a request. An empty datagram has a fault of its own, while a single byte
    // already counts as a bad length.
    for (const auto& c : {length_case{0, request_fault::empty}, length_case{1, request_fault::bad_length},
                          length_case{27, request_fault::bad_length}, length_case{29, request_fault::bad_length},
                          length_case{4096, request_fault::bad_length}, length_case{28, request_fault::none}}) {
        const bytes b(c.size, 0x41);
        const request_decode d = decode_time_request(b);
        EXPECT_EQ(d.fault, c.fault) << c.size;
        // The length is reported for faulty input too, so a caller can log what arrived.
        EXPECT_EQ(d.length, c.size);
    }
    static_assert(noexcept(decode_time_request(std::span<const std::uint8_t>())));

    const bytes b = request("A01", 0x12345678, 1500000, {1, 2, 3, 4});
    const request_decode d = decode_time_request(b);
    ASSERT_EQ(d.fault, request_fault::none);
    EXPECT_EQ(d.request.id(), "A01");
    EXPECT_TRUE(d.request.id_utf8);
    EXPECT_EQ(d.request.seq, 0x12345678U);
    EXPECT_EQ(d.request.elapsed_us, 1500000U);
    EXPECT_EQ(d.request.nonce, (nonce4{1, 2, 3, 4}));
    // The decoded request also keeps the raw 28 bytes, which lets an answer repeat the ID field
    // exactly, including whatever follows its first NUL.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), d.request.bytes.begin()));
}

TEST(udp_request, id_is_the_bytes_before_the_first_nul) {
    struct id_case {
        std::string field;  // the 16-byte ID field (shorter: NUL-filled)
        std::string id;
        bool utf8;
    };
    // The string with an inner NUL is given its length, since otherwise it would end at that NUL.
    // In the cut sequence 0xE3 announces three bytes and only two are there; 0xC0 0xAF spells a
    // slash in two bytes where one is required. Such an ID is still returned as it stands, and
    // only the flag turns false.
    const id_case cases[] = {
        {"A01", "A01", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},     // no NUL: all 16
        {std::string("AB\0CD", 5), "AB", true},             // bytes after the NUL do not count
        {"", "", true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},   // UTF-8 text
        {"A\xFF", "A\xFF", false},
        {"A\xE3\x81", "A\xE3\x81", false},                  // a cut sequence
        {"\xC0\xAF", "\xC0\xAF", false},                    // overlong
    };
    for (const auto& c : cases) {
        const request_decode d = decode_time_request(request(c.field, 1));
        EXPECT_EQ(d.request.id(), c.id) << printable(c.field);
        EXPECT_EQ(d.request.id_utf8, c.utf8) << printable(c.field);
    }
}

// The window starts at the low five bits of seq, a number from 0 to 31. For 0x12345678 the last
// byte is 0x78, whose low five bits are 0x18 = 24.
TEST(udp_answer, key_window_follows_the_low_bits_of_seq) {
    struct window_case {
        std::uint32_t seq;
        std::size_t k;
    };
    for (const auto& c : {window_case{0, 0}, window_case{1, 1}, window_case{31, 31}, window_case{32, 0},
                          window_case{33, 1}, window_case{0x12345678, 24}, window_case{0xFFFFFFFF, 31}}) {
        EXPECT_EQ(key_window(c.seq), c.k) << c.seq;
    }
    // Goes through each of the 32 possible starts 32 times; the window must end within the key
    // even from the highest one.
    for (std::uint32_t seq = 0; seq < 1024; ++seq) EXPECT_LE(key_window(seq) + KEY_WINDOW_SIZE, NODE_KEY_SIZE) << seq;
}

// An answer is 52 bytes: the first 20 of the request, the time as a double at 20, the cnonce at
// 28, the digest at 32 and the tail at 48.
TEST(udp_answer, bytes_of_an_answer) {
    const std::string key = test_key();
    const bytes req = request("A01", 0x12345678, 1500000, {9, 8, 7, 6});
    const time_request r = decode_time_request(req).request;
    const nonce4 cnonce{0x11, 0x22, 0x33, 0x44};
    const nonce4 tail{0x55, 0x66, 0x77, 0x88};
    const time_answer a = build_time_answer(r, 1710377998.75, key, cnonce, tail);

    EXPECT_TRUE(std::equal(req.begin(), req.begin() + 20, a.begin())) << "ID field with its NULs, seq as received";
    EXPECT_EQ(answer_time_of(a), 1710377998.75);
    EXPECT_EQ(a[20], 0x00);  // little-endian: the lowest mantissa byte first
    // The time lies between 2^30 and 2^31, so its biased exponent is 1023 + 30 = 0x41D, and the
    // top byte is 0x41.
    EXPECT_EQ(a[27], 0x41);  // sign and exponent last
    EXPECT_TRUE(std::equal(cnonce.begin(), cnonce.end(), a.begin() + 28));
    // 24 is the window start for this seq, written out so that the test does not lean on
    // key_window().
    EXPECT_EQ(digest_of(a), expected_digest(req, a, key, 24));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), a.begin() + 48));

    // The digest depends on seq only through the key window.
    const auto digest_for = [&](std::uint32_t seq) {
        return digest_of(build_time_answer(decode_time_request(request("A01", seq, 0, {9, 8, 7, 6})).request, 0.0,
                                           key, cnonce, tail));
    };
    // The request and answer passed here have another seq, elapsed time and answer time than those
    // in digest_for, yet the digests agree, so none of the three goes into it directly.
    EXPECT_EQ(digest_for(0), expected_digest(req, a, key, 0));
    EXPECT_EQ(digest_for(0), digest_for(32));
    // 0xFFFFFFE0 has its low five bits clear, so it shares the window of seq 0.
    EXPECT_EQ(digest_for(0), digest_for(0xFFFFFFE0));
    EXPECT_NE(digest_for(0), digest_for(1));

    // One byte short of a full key is refused.
    EXPECT_THROW((void)build_time_answer(r, 0.0, key.substr(0, 63), cnonce, tail), std::invalid_argument);
}

// ---- Node side -------------------------------------------------------------------

TEST(udp_node, request_bytes_are_the_layout_the_station_decodes) {
    const id_field field = make_id_field("A01").value();
    const time_request_msg m = build_time_request(field, 0x12345678, 1500000, {9, 8, 7, 6});
    const bytes want = request("A01", 0x12345678, 1500000, {9, 8, 7, 6});
    // Compares as many bytes as the expected request has, so the message must be at least that
    // long.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), m.begin()));
}

// An answer the station built, then spoilt one way at a time.
TEST(udp_node, checks_an_answer_against_its_request_and_key) {
    const std::string key = test_key();
    const time_request_msg req = build_time_request(make_id_field("A01").value(), 77, 2000, {1, 2, 3, 4});
    const time_answer good =
        build_time_answer(decode_time_request(req).request, 1710377998.75, key, {5, 6, 7, 8}, {9, 10, 11, 12});
    const answer_check ok = check_time_answer(good, req, key);
    EXPECT_EQ(ok.fault, answer_fault::none);
    EXPECT_EQ(ok.answer_time, 1710377998.75);

    std::string other_key = key;
    // Seq 77 is 2 * 32 + 13, so the window starts at key byte 13.
    other_key[key_window(77)] ^= 0x01;  // a byte inside this request's key window
    std::string outside_key = key;
    outside_key[key_window(77) + KEY_WINDOW_SIZE] ^= 0x01;  // the first byte after it

    // The key is only a view, so the strings behind it must live as long as the table does.
    struct spoil_case {
        const char* what;
        std::size_t byte;  // flipped in the answer; SIZE_MAX: none
        std::size_t length;
        std::string_view key;
        answer_fault fault;
    };
    const spoil_case cases[] = {
        {"short", SIZE_MAX, 51, key, answer_fault::bad_length},
        {"long", SIZE_MAX, 53, key, answer_fault::bad_length},
        {"ID field", 3, 52, key, answer_fault::not_echoed},
        {"seq", 19, 52, key, answer_fault::not_echoed},
        {"answer time (not in the digest)", 21, 52, key, answer_fault::none},
        {"cnonce", 28, 52, key, answer_fault::digest_mismatch},
        {"digest", 40, 52, key, answer_fault::digest_mismatch},
        {"another key", SIZE_MAX, 52, other_key, answer_fault::digest_mismatch},
        {"key outside the window", SIZE_MAX, 52, outside_key, answer_fault::none},
        {"trailing random bytes", 50, 52, key, answer_fault::none},
    };
    // Each case starts from a fresh copy of the good answer. The resize comes before the flip; 51
    // drops the last byte and 53 adds a zero.
    for (const auto& c : cases) {
        bytes a(good.begin(), good.end());
        a.resize(c.length, 0);
        if (c.byte != SIZE_MAX) a[c.byte] ^= 0x40;
        EXPECT_EQ(check_time_answer(a, req, c.key).fault, c.fault) << c.what;
    }
}

}  // namespace
}  // namespace tsn
