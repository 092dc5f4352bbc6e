// The upload protocol's messages and digests.
#include "proto/upload_proto.h"

#include <algorithm>
#include <stdexcept>

#include "common/byte_view.h"
#include "common/text.h"

namespace tsn {

namespace {

// The first 32 bytes of the key as digest input.
std::span<const std::uint8_t> key_head(std::string_view key) {
    if (key.size() < AUTH_KEY_SIZE) throw std::invalid_argument("node key shorter than 32 bytes");
    return {reinterpret_cast<const std::uint8_t*>(key.data()), AUTH_KEY_SIZE};
}

// MD5 of field | a | b | key[0..31]: the form of both digests.
md5_digest digest_of(const id_field& field, const nonce4& a, const nonce4& b, std::string_view key) {
    const auto k = key_head(key);
    std::array<std::uint8_t, ID_FIELD_SIZE + 4 + 4 + AUTH_KEY_SIZE> input{};
    auto out = std::copy(field.begin(), field.end(), input.begin());
    out = std::copy(a.begin(), a.end(), out);
    out = std::copy(b.begin(), b.end(), out);
    std::copy(k.begin(), k.end(), out);
    return md5(std::span<const std::uint8_t>(input));
}

template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> msg, std::size_t offset) noexcept {
    std::array<std::uint8_t, N> a{};
    std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(offset), N, a.begin());
    return a;
}

}  // namespace

// ---- Station side -----------------------------------------------------------------------

read_kind classify_read(std::size_t length, bool rtc_reply_sent) noexcept {
    if (rtc_reply_sent) return read_kind::measurement;
    if (length == AUTH_REQ_SIZE) return read_kind::auth_request;
    if (length == RTC_PACKET_SIZE) return read_kind::rtc_packet;
    return read_kind::measurement;
}

std::optional<auth_request> decode_auth_request(std::span<const std::uint8_t> msg) {
    if (msg.size() != AUTH_REQ_SIZE) return std::nullopt;
    auth_request r;
    r.field = take<ID_FIELD_SIZE>(msg, 0);
    r.id = id_of_field(r.field);
    r.id_utf8 = is_valid_utf8(r.id);
    r.node_nonce = take<4>(msg, 36);
    return r;
}

md5_digest challenge_digest(const id_field& field, const nonce4& node_nonce, const nonce4& cnonce,
                            std::string_view key) {
    return digest_of(field, node_nonce, cnonce, key);
}

challenge_msg build_challenge(const auth_request& req, std::string_view key, const nonce4& cnonce,
                              const nonce4& nonce) {
    const md5_digest d = challenge_digest(req.field, req.node_nonce, cnonce, key);
    challenge_msg m{};
    auto out = std::copy(req.field.begin(), req.field.end(), m.begin());
    out = std::copy(cnonce.begin(), cnonce.end(), out);
    out = std::copy(d.begin(), d.end(), out);
    std::copy(nonce.begin(), nonce.end(), out);
    return m;
}

std::optional<rtc_packet> decode_rtc_packet(std::span<const std::uint8_t> msg) {
    if (msg.size() != RTC_PACKET_SIZE) return std::nullopt;
    rtc_packet p;
    p.field = take<ID_FIELD_SIZE>(msg, 0);
    p.id = id_of_field(p.field);
    p.id_utf8 = is_valid_utf8(p.id);
    p.node_value = take<4>(msg, 16);
    p.node_digest = take<MD5_SIZE>(msg, 20);
    p.image = take<RTC_REPLY_SIZE>(msg, RTC_IMAGE_OFFSET);
    return p;
}

md5_digest packet_digest(const id_field& field, const nonce4& nonce, const nonce4& node_value,
                         std::string_view key) {
    return digest_of(field, nonce, node_value, key);
}

bool verify_rtc_packet(const rtc_packet& p, const nonce4& nonce, std::string_view key) {
    const md5_digest expected = packet_digest(p.field, nonce, p.node_value, key);
    return equal_constant_time(std::span<const std::uint8_t>(expected), std::span<const std::uint8_t>(p.node_digest));
}

void measure_buffer::append(std::span<const std::uint8_t> bytes, bool keep) {
    count_ = count_.value_or(0) + bytes.size();
    if (!keep) {
        dropped_ += bytes.size();
        return;
    }
    const std::size_t room = UPLOAD_BLOCK_SIZE - kept_.size();
    const std::size_t n = std::min(room, bytes.size());
    if (kept_.capacity() == 0 && n > 0) kept_.reserve(UPLOAD_BLOCK_SIZE);
    kept_.insert(kept_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    dropped_ += bytes.size() - n;
}

void measure_buffer::reset() noexcept {
    count_.reset();
    dropped_ = 0;
    kept_.clear();
}

bool measure_buffer::complete() const noexcept {
    return count_ == UPLOAD_BLOCK_SIZE && dropped_ == 0 && kept_.size() == UPLOAD_BLOCK_SIZE;
}

// ---- Node side ------------------------------------------------------------------------

auth_request_msg build_auth_request(const id_field& field, const nonce4& node_nonce,
                                    std::span<const std::uint8_t> node_data) {
    auth_request_msg m{};
    std::copy(field.begin(), field.end(), m.begin());
    std::copy_n(node_data.begin(), std::min(node_data.size(), NODE_DATA_SIZE_REQ), m.begin() + 16);
    std::copy(node_nonce.begin(), node_nonce.end(), m.begin() + 36);
    return m;
}

challenge_check check_challenge(std::span<const std::uint8_t> reply, const auth_request_msg& request,
                                std::string_view key) {
    challenge_check c;
    if (reply.size() != CHALLENGE_SIZE) {
        c.fault = reply_fault::bad_length;
        return c;
    }
    if (!std::equal(request.begin(), request.begin() + ID_FIELD_SIZE, reply.begin())) {
        c.fault = reply_fault::id_mismatch;
        return c;
    }
    c.cnonce = take<4>(reply, 16);
    c.nonce = take<4>(reply, 36);
    const id_field field = take<ID_FIELD_SIZE>(request, 0);
    const nonce4 node_nonce = take<4>(request, 36);
    const md5_digest expected = challenge_digest(field, node_nonce, c.cnonce, key);
    if (!equal_constant_time(std::span<const std::uint8_t>(expected), reply.subspan(20, MD5_SIZE))) {
        c.fault = reply_fault::digest_mismatch;
    }
    return c;
}

rtc_packet_msg build_rtc_packet(const id_field& field, const nonce4& nonce, const nonce4& node_value,
                                std::span<const std::uint8_t, RTC_REPLY_SIZE> image, std::string_view key,
                                std::span<const std::uint8_t> node_data) {
    const md5_digest d = packet_digest(field, nonce, node_value, key);
    rtc_packet_msg m{};
    auto out = std::copy(field.begin(), field.end(), m.begin());
    out = std::copy(node_value.begin(), node_value.end(), out);
    std::copy(d.begin(), d.end(), out);
    std::copy_n(node_data.begin(), std::min<std::size_t>(node_data.size(), 4), m.begin() + 36);
    std::copy(image.begin(), image.end(), m.begin() + RTC_IMAGE_OFFSET);
    return m;
}

reply_fault check_rtc_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t, RTC_REPLY_SIZE> sent) {
    if (reply.size() != RTC_REPLY_SIZE) return reply_fault::bad_length;
    if (!std::equal(sent.begin() + RTC_USED_SIZE, sent.end(), reply.begin() + RTC_USED_SIZE)) {
        return reply_fault::tail_mismatch;
    }
    return reply_fault::none;
}

}  // namespace tsn
