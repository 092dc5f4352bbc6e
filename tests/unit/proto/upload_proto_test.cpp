// The upload protocol's codec: ID fields, message layouts byte by byte,
// both digests against independently built MD5 inputs, the read
// classification, the node side's checks of the station's replies, and the
// bookkeeping of measurement bytes.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "common/digest.h"
#include "proto/upload_proto.h"

namespace tsn {
namespace {

using bytes = std::vector<std::uint8_t>;

// The step of 13 is odd, so no two of the 64 bytes are equal and a digest over the wrong stretch
// of key comes out different.
std::string test_key() {
    std::string k(64, '\0');
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    return k;
}

id_field field_of(std::string_view id) { return make_id_field(id).value(); }

rtc_image test_image() {
    rtc_image img{};
    // Neighbouring bytes differ by 3 modulo 256, so an image shifted by one byte is noticed.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return img;
}

// MD5 over the pieces, concatenated by hand.
md5_digest md5_of(std::initializer_list<std::string_view> parts) {
    std::string in;
    for (const auto p : parts) in += p;
    EXPECT_EQ(in.size(), 56U);
    return md5(in);
}

TEST(upload_proto, id_fields) {
    struct row {
        std::string id;
        bool ok;
    };
    // Sixteen bytes fill the field and leave no room for a NUL, which is allowed; seventeen do not
    // fit. An ID with a NUL inside is refused, because reading it back would stop at A and lose
    // the rest.
    const row rows[] = {
        {"ABC", true}, {"", true}, {"0123456789ABCDEF", true}, {"0123456789ABCDEFG", false}, {std::string("A\0B", 3), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const auto f = make_id_field(r.id);
        ASSERT_EQ(f.has_value(), r.ok);
        // A refused ID has no field to look into, and reading the empty optional would be
        // undefined.
        if (!r.ok) continue;
        EXPECT_EQ(id_of_field(*f), r.id) << "round trip";
        for (std::size_t i = r.id.size(); i < ID_FIELD_SIZE; ++i) EXPECT_EQ((*f)[i], 0) << i;
    }
    // The ID ends at the first NUL even when bytes follow it.
    id_field f{};
    f[0] = 'X';
    f[2] = 'Y';
    EXPECT_EQ(id_of_field(f), "X");
}

// Before the reply, 40 bytes are a request and 552 a memory packet; any other length, one byte off
// included, is measurement data. Once the reply has been sent the length no longer matters, since
// a piece of measurement data may happen to be 40 or 552 bytes long.
TEST(upload_proto, reads_are_told_apart_by_length_until_the_reply) {
    struct row {
        std::size_t len;
        bool reply_sent;
        read_kind kind;
    };
    const row rows[] = {
        {40, false, read_kind::auth_request}, {552, false, read_kind::rtc_packet},
        {5, false, read_kind::measurement},   {4096, false, read_kind::measurement},
        {41, false, read_kind::measurement},  {551, false, read_kind::measurement},
        {40, true, read_kind::measurement},   {552, true, read_kind::measurement},
        {0, false, read_kind::measurement},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(classify_read(r.len, r.reply_sent), r.kind) << r.len << " " << r.reply_sent;
    }
}

// The request is 40 bytes: the ID field, 20 bytes of the node's data at 16 and its nonce at 36.
TEST(upload_proto, request_layout_and_decoding) {
    const std::array<std::uint8_t, 20> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const nonce4 nn{0xA1, 0xB2, 0xC3, 0xD4};
    const auth_request_msg m = build_auth_request(field_of("ABC"), nn, data);
    EXPECT_EQ(as_chars(std::span(m).first(3)), "ABC");
    EXPECT_EQ(as_chars(std::span(m).subspan(16, 20)), as_chars(data));
    EXPECT_EQ(as_chars(std::span(m).subspan(36, 4)), as_chars(nn));

    const auto r = decode_auth_request(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "ABC");
    EXPECT_TRUE(r->id_utf8);
    EXPECT_EQ(r->node_nonce, nn);

    for (const std::size_t len : {0UL, 39UL, 41UL, 552UL}) {
        const bytes b(len, 'A');
        EXPECT_FALSE(decode_auth_request(b)) << len;
    }
    // An ID that is not UTF-8 is decoded and flagged, never refused by the codec.
    bytes bad(40, 0);
    bad[0] = 0xFF;
    // A good byte after the bad one shows that the ID is carried on past the fault and not cut
    // there.
    bad[1] = 'A';
    const auto rb = decode_auth_request(bad);
    ASSERT_TRUE(rb);
    EXPECT_FALSE(rb->id_utf8);
    // The literal is in two parts because A is a hex digit, and \xFFA would be read as one escape.
    EXPECT_EQ(rb->id, "\xFF" "A");
}

// The challenge is 40 bytes like the request: the ID field, the cnonce at 16, the digest at 20 and
// the station's nonce at 36. The node needs that last nonce later, as an input to the digest of
// its memory packet.
TEST(upload_proto, challenge_layout_and_digest) {
    const std::string key = test_key();
    const nonce4 nn{1, 2, 3, 4}, cnonce{5, 6, 7, 8}, nonce{9, 10, 11, 12};
    // Sixteen non-NUL bytes: the reply repeats them exactly.
    const auth_request_msg m = build_auth_request(field_of("0123456789ABCDEF"), nn);
    const auto req = decode_auth_request(m).value();
    EXPECT_EQ(req.id, "0123456789ABCDEF");
    const challenge_msg c = build_challenge(req, key, cnonce, nonce);
    EXPECT_EQ(as_chars(std::span(c).first(16)), as_chars(std::span(m).first(16)));
    EXPECT_EQ(as_chars(std::span(c).subspan(16, 4)), as_chars(cnonce));
    EXPECT_EQ(as_chars(std::span(c).subspan(36, 4)), as_chars(nonce));
    // The order of the pieces is part of the protocol: ID field, node nonce, cnonce, key. Swapping
    // the two nonces would keep the length at 56 and change the digest.
    const md5_digest want = md5_of({as_chars(std::span(m).first(16)), as_chars(std::span(m).subspan(36, 4)),
                                    as_chars(cnonce), std::string_view(key).substr(0, 32)});
    EXPECT_EQ(as_chars(std::span(c).subspan(20, 16)), as_chars(want));

    // Only the first 32 key bytes count.
    std::string other = key;
    // Byte 40 lies past the part of the key in use and byte 31 is the last one inside it, so the
    // two changes mark the border from both sides.
    other[40] = static_cast<char>(other[40] ^ 0x55);
    EXPECT_EQ(build_challenge(req, other, cnonce, nonce), c);
    other[31] = static_cast<char>(other[31] ^ 0x55);
    EXPECT_NE(build_challenge(req, other, cnonce, nonce), c);

    // 31 bytes cannot supply the 32 the digest needs, so the call throws instead of hashing less.
    EXPECT_THROW(build_challenge(req, key.substr(0, 31), cnonce, nonce), std::invalid_argument);
}

TEST(upload_proto, node_checks_the_challenge) {
    const std::string key = test_key();
    const nonce4 nn{1, 2, 3, 4}, cnonce{5, 6, 7, 8}, nonce{9, 10, 11, 12};
    const auth_request_msg m = build_auth_request(field_of("A01"), nn);
    const challenge_msg good = build_challenge(decode_auth_request(m).value(), key, cnonce, nonce);

    const auto ok = check_challenge(good, m, key);
    EXPECT_EQ(ok.fault, reply_fault::none);
    EXPECT_EQ(ok.cnonce, cnonce);
    EXPECT_EQ(ok.nonce, nonce);

    struct row {
        const char* name;
        // 99 can serve as a marker because it lies beyond the reply's 40 bytes. The real positions
        // fall in the ID field, in the cnonce at 16 to 19 and in the digest at 20 to 35.
        std::size_t flip;  // byte to change; 99: cut the reply
        reply_fault fault;
    };
    const row rows[] = {
        {"id", 0, reply_fault::id_mismatch},
        {"cnonce", 17, reply_fault::digest_mismatch},
        {"digest", 25, reply_fault::digest_mismatch},
        {"short", 99, reply_fault::bad_length},
    };
    // A changed ID must be reported as such and not as a wrong digest, so the two faults stay
    // distinct for the caller.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bytes b(good.begin(), good.end());
        if (r.flip == 99) {
            b.pop_back();
        } else {
            b[r.flip] ^= 0x01;
        }
        EXPECT_EQ(check_challenge(b, m, key).fault, r.fault);
    }
    std::string wrong_key = key;
    wrong_key[0] = static_cast<char>(wrong_key[0] ^ 1);
    EXPECT_EQ(check_challenge(good, m, wrong_key).fault, reply_fault::digest_mismatch);
}

// The packet is 552 bytes: the ID field, the node's value at 16, the digest at 20, 4 bytes of node
// data at 36 and the 512-byte image from 40 on.
TEST(upload_proto, packet_layout_digest_and_verification) {
    const std::string key = test_key();
    const nonce4 nonce{9, 10, 11, 12}, value{0x11, 0x22, 0x33, 0x44};
    const rtc_image img = test_image();
    const std::array<std::uint8_t, 4> data{0xDE, 0xAD, 0xBE, 0xEF};
    const rtc_packet_msg m = build_rtc_packet(field_of("A01"), nonce, value, img, key, data);
    EXPECT_EQ(as_chars(std::span(m).first(3)), "A01");
    EXPECT_EQ(as_chars(std::span(m).subspan(16, 4)), as_chars(value));
    // The station's nonce goes into the digest but is not sent in the packet, so whoever verifies
    // must pass in the one issued on that connection.
    const md5_digest want = md5_of(
        {as_chars(std::span(m).first(16)), as_chars(nonce), as_chars(value), std::string_view(key).substr(0, 32)});
    EXPECT_EQ(as_chars(std::span(m).subspan(20, 16)), as_chars(want));
    EXPECT_EQ(as_chars(std::span(m).subspan(36, 4)), as_chars(data));
    EXPECT_EQ(as_chars(std::span(m).subspan(40)), as_chars(img));

    const auto p = decode_rtc_packet(m);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "A01");
    EXPECT_EQ(p->node_value, value);
    EXPECT_EQ(p->image, img);
    EXPECT_TRUE(verify_rtc_packet(*p, nonce, key));

    struct row {
        const char* name;
        std::size_t flip;
        bool verifies;
    };
    // The digest is made from bytes 0 to 19, the nonce and the key, and is itself stored in bytes
    // 20 to 35. A change at 36 or 100 touches neither, so the result stays true.
    const row rows[] = {
        {"id", 1, false},     {"value", 16, false}, {"digest first", 20, false}, {"digest last", 35, false},
        {"node data", 36, true}, {"image", 100, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new copy for each row, so that the flips do not add up.
        rtc_packet_msg b = m;
        b[r.flip] ^= 0x80;
        EXPECT_EQ(verify_rtc_packet(decode_rtc_packet(b).value(), nonce, key), r.verifies);
    }
    EXPECT_FALSE(verify_rtc_packet(*p, nonce4{9, 10, 11, 13}, key)) << "another connection's nonce";
    for (const std::size_t len : {0UL, 40UL, 551UL, 553UL}) EXPECT_FALSE(decode_rtc_packet(bytes(len, 1))) << len;
}

// The reply is the bare 512-byte image. Bytes 0 to 199 hold the record and may differ from what
// was sent; from byte 200 on they must come back unchanged.
TEST(upload_proto, node_checks_the_memory_reply) {
    const rtc_image sent = test_image();
    rtc_image reply = sent;
    reply[0] ^= 0xFF;  // the record may change
    reply[199] ^= 0xFF;
    EXPECT_EQ(check_rtc_reply(reply, sent), reply_fault::none);
    rtc_image tail = sent;
    tail[200] ^= 1;
    EXPECT_EQ(check_rtc_reply(tail, sent), reply_fault::tail_mismatch);
    // The length is judged first: 511 bytes are refused although the tail bytes present all agree.
    EXPECT_EQ(check_rtc_reply(std::span(reply).first(511), sent), reply_fault::bad_length);
}

TEST(upload_proto, measurement_bytes_are_counted_and_kept_up_to_one_block) {
    measure_buffer b;
    // No length is distinct from a length of zero: it means that nothing has been read yet.
    EXPECT_FALSE(b.length()) << "None before any data";
    EXPECT_FALSE(b.complete());

    bytes chunk(4096);
    std::iota(chunk.begin(), chunk.end(), std::uint8_t{0});
    struct row {
        const char* name;
        std::vector<std::pair<std::size_t, bool>> reads;  // length, keep
        std::size_t length;
        std::size_t kept;
        bool complete;
    };
    const std::size_t B = UPLOAD_BLOCK_SIZE;
    // The length counts every byte read, while only bytes with the keep flag are stored, up to one
    // block. Complete needs both to equal B: with one byte over, B bytes are kept but the length
    // is B + 1; after 40 bytes that were not kept, the length is B but only B - 40 are stored.
    const row rows[] = {
        {"exact block", {{4096, true}, {B - 4096, true}}, B, B, true},
        {"one short", {{B - 1, true}}, B - 1, B - 1, false},
        {"one over", {{B, true}, {1, true}}, B + 1, B, false},
        {"far over", {{B, true}, {B, true}, {B, true}}, 3 * B, B, false},
        {"before authentication", {{5, false}}, 5, 0, false},
        {"block after unauthenticated bytes", {{40, false}, {B - 40, true}}, B, B - 40, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs its own buffer, because length and bytes build up over the calls.
        measure_buffer m;
        for (const auto& [len, keep] : r.reads) {
            bytes data(len);
            // The pattern repeats after 251 bytes, which does not divide the block size evenly.
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
            m.append(data, keep);
        }
        EXPECT_EQ(m.length(), r.length);
        EXPECT_EQ(m.bytes().size(), r.kept);
        EXPECT_EQ(m.complete(), r.complete);
        EXPECT_LE(m.bytes().size(), B);
    }

    b.append(chunk, true);
    // Reset must clear the count as well as the bytes, or the next upload would start from 4096
    // and could not come out complete.
    b.reset();
    EXPECT_FALSE(b.length()) << "a new request discards the data";
    EXPECT_TRUE(b.bytes().empty());
    // Ten bytes after the reset must be the whole content; anything left over from before would
    // stand in front of them.
    b.append(std::span(chunk).first(10), true);
    EXPECT_EQ(as_chars(b.bytes()), as_chars(std::span(chunk).first(10))) << "bytes kept in order";
}

}  // namespace
}  // namespace tsn
