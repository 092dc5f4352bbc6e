// The upload protocol's messages and digests.
#include "proto/upload_proto.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "common/byte_view.h"
#include "common/text.h"
#include "proto/wire_cursor.h"

namespace tsn {

namespace {

// The authentication request.
struct auth_request_fields {
    id_field field{};
    std::array<std::uint8_t, NODE_DATA_SIZE_REQ> node_data{};
    nonce4 node_nonce{};

    // These calls fix the wire order. The initializer list in build_auth_request depends on the
    // member order above as well, so keep the two the same.
    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.field);
        c.field(m.node_data);
        c.field(m.node_nonce);
    }
};
// 16 + 20 + 4 = 40 bytes.
static_assert(wire_size<auth_request_fields>() == AUTH_REQ_SIZE);

// The challenge reply.
struct challenge_fields {
    id_field field{};
    nonce4 cnonce{};
    md5_digest digest{};
    nonce4 nonce{};

    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.field);
        c.field(m.cnonce);
        c.field(m.digest);
        c.field(m.nonce);
    }
};
// 16 + 4 + 16 + 4 = 40 bytes, the same length as the request, though it travels the other way.
static_assert(wire_size<challenge_fields>() == CHALLENGE_SIZE);

// The retained-memory packet.
struct rtc_packet_fields {
    id_field field{};
    nonce4 node_value{};
    md5_digest digest{};
    nonce4 node_data{};
    rtc_image image{};

    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.field);
        c.field(m.node_value);
        c.field(m.digest);
        c.field(m.node_data);
        c.field(m.image);
    }
};
// 16 + 4 + 16 + 4 + 512 = 552 bytes.
static_assert(wire_size<rtc_packet_fields>() == RTC_PACKET_SIZE);

// The offsets upload_proto.h names are where the layout puts those fields.
constexpr bool packet_offsets_agree() {
    rtc_packet_fields f{};
    // Two different marks in an otherwise zero packet show where each field lands: the digest
    // after 16 + 4 = 20 bytes, the image after 20 + 16 + 4 = 40. It all runs at compile time.
    f.digest[0] = 1;
    f.image[0] = 2;
    rtc_packet_msg m{};
    write_fields(m, f);
    return m[RTC_DIGEST_OFFSET] == 1 && m[RTC_IMAGE_OFFSET] == 2;
}
static_assert(packet_offsets_agree());

// What both digests are made of: the ID field, two nonces, key[0..31].
struct digest_input {
    id_field field{};
    // The callers give a and b their meaning: node nonce and cnonce for the challenge, the
    // station's nonce and the node's value for the packet. Their order changes the digest.
    nonce4 a{};
    nonce4 b{};
    std::array<std::uint8_t, AUTH_KEY_SIZE> key_head{};

    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.field);
        c.field(m.a);
        c.field(m.b);
        c.field(m.key_head);
    }
};

// MD5 of field | a | b | key[0..31]: the form of both digests.
md5_digest digest_of(const id_field& field, const nonce4& a, const nonce4& b, std::string_view key) {
    // Must come before first(), which requires at least that many bytes in the span.
    if (key.size() < AUTH_KEY_SIZE) throw std::invalid_argument("node key shorter than 32 bytes");
    digest_input in{field, a, b, {}};
    const auto head = as_bytes(key).first(AUTH_KEY_SIZE);
    std::copy(head.begin(), head.end(), in.key_head.begin());
    // 16 + 4 + 4 + 32 = 56 bytes, sized from the layout so that the buffer follows it.
    std::array<std::uint8_t, wire_size<digest_input>()> input{};
    write_fields(input, in);
    return md5(std::span<const std::uint8_t>(input));
}

// The first bytes of data, at most N, and zero bytes after them.
template <std::size_t N>
std::array<std::uint8_t, N> padded(std::span<const std::uint8_t> data) noexcept {
    std::array<std::uint8_t, N> a{};
    // With N = 20, 3 bytes of data leave 17 zeros, 25 bytes lose the last 5, and empty data gives
    // all zeros.
    std::copy_n(data.begin(), std::min(data.size(), N), a.begin());
    return a;
}

}  // namespace

// ---- Station side -----------------------------------------------------------------------

read_kind classify_read(std::size_t length, bool rtc_reply_sent) noexcept {
    // Tested before the lengths, because a piece of the measurement block may happen to be 40 or
    // 552 bytes long and must not be taken for a message.
    if (rtc_reply_sent) return read_kind::measurement;
    if (length == AUTH_REQ_SIZE) return read_kind::auth_request;
    if (length == RTC_PACKET_SIZE) return read_kind::rtc_packet;
    return read_kind::measurement;
}

std::optional<auth_request> decode_auth_request(std::span<const std::uint8_t> msg) {
    // read_fields would fill a short message up with zeros, and its result is not used below, so
    // the length is settled here.
    if (msg.size() != AUTH_REQ_SIZE) return std::nullopt;
    auth_request_fields f;
    read_fields(msg, f);
    auth_request r;
    r.field = f.field;
    r.id = id_of_field(r.field);
    r.id_utf8 = is_valid_utf8(r.id);
    r.node_nonce = f.node_nonce;
    return r;
}

md5_digest challenge_digest(const id_field& field, const nonce4& node_nonce, const nonce4& cnonce,
                            std::string_view key) {
    // The node's nonce goes first and the station's cnonce second; check_challenge gets the same
    // order by calling this function too.
    return digest_of(field, node_nonce, cnonce, key);
}

challenge_msg build_challenge(const auth_request& req, std::string_view key, const nonce4& cnonce,
                              const nonce4& nonce) {
    challenge_msg m{};
    // The nonce is sent along but does not enter this digest. It comes into play in packet_digest,
    // so the caller has to keep it until the packet arrives.
    write_fields(m, challenge_fields{req.field, cnonce, challenge_digest(req.field, req.node_nonce, cnonce, key), nonce});
    return m;
}

std::optional<rtc_packet> decode_rtc_packet(std::span<const std::uint8_t> msg) {
    if (msg.size() != RTC_PACKET_SIZE) return std::nullopt;
    rtc_packet_fields f;
    read_fields(msg, f);
    rtc_packet p;
    p.field = f.field;
    p.id = id_of_field(p.field);
    p.id_utf8 = is_valid_utf8(p.id);
    p.node_value = f.node_value;
    // Only carried over here; decoding does not compare it. That takes verify_rtc_packet, which
    // needs the nonce and the key.
    p.node_digest = f.digest;
    p.image = f.image;
    return p;
}

md5_digest packet_digest(const id_field& field, const nonce4& nonce, const nonce4& node_value,
                         std::string_view key) {
    return digest_of(field, nonce, node_value, key);
}

bool verify_rtc_packet(const rtc_packet& p, const nonce4& nonce, std::string_view key) {
    // The ID field and the node's value come from the packet, the nonce from the caller, so a
    // packet made with another nonce gives a different digest input.
    const md5_digest expected = packet_digest(p.field, nonce, p.node_value, key);
    return equal_constant_time(std::span<const std::uint8_t>(expected), std::span<const std::uint8_t>(p.node_digest));
}

void measure_buffer::append(std::span<const std::uint8_t> bytes, bool keep) {
    // The first call turns "none" into a number, even when bytes is empty: length() is then 0.
    count_ = count_.value_or(0) + bytes.size();
    if (!keep) {
        dropped_ += bytes.size();
        return;
    }
    // Cannot wrap below zero, since at most room bytes are added each time and kept_ never exceeds
    // one block.
    const std::size_t room = UPLOAD_BLOCK_SIZE - kept_.size();
    const std::size_t n = std::min(room, bytes.size());
    // Room for the whole block is taken once, with the first byte kept, so later reads do not
    // reallocate and a session that keeps nothing allocates nothing.
    if (kept_.capacity() == 0 && n > 0) kept_.reserve(UPLOAD_BLOCK_SIZE);
    kept_.insert(kept_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // With 128000 bytes kept, a read of 1000 finds room for 448; those are kept, 552 are dropped
    // and the count becomes 129000.
    dropped_ += bytes.size() - n;
}

void measure_buffer::reset() noexcept {
    // Back to "none" rather than 0, so length() again says that no data arrived.
    count_.reset();
    dropped_ = 0;
    // clear() leaves the capacity in place, so the next block reuses the memory.
    kept_.clear();
}

bool measure_buffer::complete() const noexcept {
    // An empty count_ compares unequal to a number. If 40 bytes came before keeping began and
    // 128408 after, the count matches but dropped_ is 40, so the block is not complete.
    return count_ == UPLOAD_BLOCK_SIZE && dropped_ == 0 && kept_.size() == UPLOAD_BLOCK_SIZE;
}

// ---- Node side ------------------------------------------------------------------------

auth_request_msg build_auth_request(const id_field& field, const nonce4& node_nonce,
                                    std::span<const std::uint8_t> node_data) {
    auth_request_msg m{};
    write_fields(m, auth_request_fields{field, padded<NODE_DATA_SIZE_REQ>(node_data), node_nonce});
    return m;
}

challenge_check check_challenge(std::span<const std::uint8_t> reply, const auth_request_msg& request,
                                std::string_view key) {
    challenge_check c;
    if (reply.size() != CHALLENGE_SIZE) {
        c.fault = reply_fault::bad_length;
        return c;
    }
    challenge_fields got;
    read_fields(reply, got);
    auth_request_fields sent;
    read_fields(request, sent);
    // Checked before the digest, so a reply with another ID field is reported as id_mismatch and
    // no digest is computed for it.
    if (got.field != sent.field) {
        c.fault = reply_fault::id_mismatch;
        return c;
    }
    // Both values are filled in before the digest is compared and stay set on a mismatch, so fault
    // decides whether they may be used.
    c.cnonce = got.cnonce;
    c.nonce = got.nonce;
    // Uses the node nonce of the request that was sent, so a reply computed for a different nonce
    // does not match.
    const md5_digest expected = challenge_digest(sent.field, sent.node_nonce, c.cnonce, key);
    if (!equal_constant_time(std::span<const std::uint8_t>(expected), std::span<const std::uint8_t>(got.digest))) {
        c.fault = reply_fault::digest_mismatch;
    }
    return c;
}

rtc_packet_msg build_rtc_packet(const id_field& field, const nonce4& nonce, const nonce4& node_value,
                                std::span<const std::uint8_t, RTC_REPLY_SIZE> image, std::string_view key,
                                std::span<const std::uint8_t> node_data) {
    // The initializers follow the member order of rtc_packet_fields. The image starts as zeros and
    // is copied in next, because it arrives as a span and not as an array.
    rtc_packet_fields f{field, node_value, packet_digest(field, nonce, node_value, key), padded<4>(node_data), {}};
    std::copy(image.begin(), image.end(), f.image.begin());
    rtc_packet_msg m{};
    write_fields(m, f);
    return m;
}

reply_fault check_rtc_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t, RTC_REPLY_SIZE> sent) {
    // The comparison below steps RTC_USED_SIZE bytes into reply and reads to its end, so the
    // length must be right first.
    if (reply.size() != RTC_REPLY_SIZE) return reply_fault::bad_length;
    // The bytes before RTC_USED_SIZE are left out of the comparison because the station may change
    // the record there.
    if (!std::equal(sent.begin() + RTC_USED_SIZE, sent.end(), reply.begin() + RTC_USED_SIZE)) {
        return reply_fault::tail_mismatch;
    }
    return reply_fault::none;
}

}  // namespace tsn
