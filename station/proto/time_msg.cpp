// The time request and the time answer, byte by byte.
#include "proto/time_msg.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "common/digest.h"
#include "common/text.h"

namespace tsn {

namespace {

std::uint32_t le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

double le_f64(const std::uint8_t* p) noexcept {
    std::uint64_t u = 0;
    for (std::size_t i = 8; i-- > 0;) u = (u << 8) | p[i];
    return std::bit_cast<double>(u);
}

}  // namespace

// ---- Station side ------------------------------------------------------------------

request_decode decode_time_request(std::span<const std::uint8_t> data) noexcept {
    request_decode d;
    d.length = data.size();
    if (data.empty()) {
        d.fault = request_fault::empty;
        return d;
    }
    if (data.size() != TIME_REQ_SIZE) {
        d.fault = request_fault::bad_length;
        return d;
    }
    time_request& r = d.request;
    std::copy(data.begin(), data.end(), r.bytes.begin());
    const auto id_end = r.bytes.begin() + ID_FIELD_SIZE;
    r.id_size = static_cast<std::size_t>(std::find(r.bytes.begin(), id_end, std::uint8_t{0}) - r.bytes.begin());
    r.id_utf8 = is_valid_utf8(r.id());
    r.seq = le32(r.bytes.data() + 16);
    r.elapsed_us = le32(r.bytes.data() + 20);
    std::copy_n(r.bytes.begin() + 24, 4, r.nonce.begin());
    return d;
}

time_answer build_time_answer(const time_request& req, double answer_time, std::string_view key,
                              const nonce4& cnonce, const nonce4& tail) {
    if (key.size() < NODE_KEY_SIZE) throw std::invalid_argument("node key shorter than 64 bytes");
    time_answer a{};
    std::copy_n(req.bytes.begin(), 20, a.begin());
    const auto bits = std::bit_cast<std::uint64_t>(answer_time);
    for (std::size_t i = 0; i < 8; ++i) a[20 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    std::copy(cnonce.begin(), cnonce.end(), a.begin() + 28);

    std::array<std::uint8_t, ID_FIELD_SIZE + 4 + 4 + KEY_WINDOW_SIZE> input{};
    auto out = std::copy_n(req.bytes.begin(), ID_FIELD_SIZE, input.begin());
    out = std::copy(req.nonce.begin(), req.nonce.end(), out);
    out = std::copy(cnonce.begin(), cnonce.end(), out);
    const std::string_view window = key.substr(key_window(req.seq), KEY_WINDOW_SIZE);
    std::transform(window.begin(), window.end(), out, [](char c) { return static_cast<std::uint8_t>(c); });
    const md5_digest digest = md5(std::span<const std::uint8_t>(input));
    std::copy(digest.begin(), digest.end(), a.begin() + 32);
    std::copy(tail.begin(), tail.end(), a.begin() + 48);
    return a;
}

// ---- Node side ---------------------------------------------------------------------

time_request_msg build_time_request(const id_field& field, std::uint32_t seq, std::uint32_t elapsed_us,
                                    const nonce4& nonce) noexcept {
    time_request_msg m{};
    std::copy(field.begin(), field.end(), m.begin());
    put_le32(m.data() + 16, seq);
    put_le32(m.data() + 20, elapsed_us);
    std::copy(nonce.begin(), nonce.end(), m.begin() + 24);
    return m;
}

answer_check check_time_answer(std::span<const std::uint8_t> answer, const time_request_msg& request,
                               std::string_view key) {
    answer_check c;
    if (answer.size() != TIME_ANS_SIZE) {
        c.fault = answer_fault::bad_length;
        return c;
    }
    if (!std::equal(request.begin(), request.begin() + 20, answer.begin())) {
        c.fault = answer_fault::not_echoed;
        return c;
    }
    c.answer_time = le_f64(answer.data() + 20);
    nonce4 cnonce{};
    nonce4 tail{};
    std::copy_n(answer.begin() + 28, 4, cnonce.begin());
    std::copy_n(answer.begin() + 48, 4, tail.begin());
    const time_request req = decode_time_request(request).request;
    const time_answer expect = build_time_answer(req, c.answer_time, key, cnonce, tail);
    if (!equal_constant_time(std::span<const std::uint8_t>(expect), answer)) c.fault = answer_fault::digest_mismatch;
    return c;
}

}  // namespace tsn
