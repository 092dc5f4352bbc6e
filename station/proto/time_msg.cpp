// The time request and the time answer, byte by byte.
#include "proto/time_msg.h"

#include <algorithm>
#include <stdexcept>

#include "common/byte_view.h"
#include "common/digest.h"
#include "common/text.h"
#include "proto/wire_cursor.h"

namespace tsn {

namespace {

// The request as the node sends it.
struct request_fields {
    id_field id{};
    std::uint32_t seq = 0;
    std::uint32_t elapsed_us = 0;
    nonce4 nonce{};

    // The order of these calls is the byte order on the wire, for reading, writing and measuring
    // alike, so moving a line changes the message. M is const when writing, hence a template
    // parameter.
    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.id);
        c.field(m.seq);
        c.field(m.elapsed_us);
        c.field(m.nonce);
    }
};
// 16 + 4 + 4 + 4 = 28 bytes; a changed field width stops the build here.
static_assert(wire_size<request_fields>() == TIME_REQ_SIZE);

// The answer: the request's ID field and seq echoed, then the station's part.
struct answer_fields {
    id_field id{};
    std::uint32_t seq = 0;
    double answer_time = 0.0;
    nonce4 cnonce{};
    md5_digest digest{};
    nonce4 tail{};

    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.id);
        c.field(m.seq);
        c.field(m.answer_time);
        c.field(m.cnonce);
        c.field(m.digest);
        c.field(m.tail);
    }
};
// 16 + 4 + 8 + 4 + 16 + 4 = 52 bytes.
static_assert(wire_size<answer_fields>() == TIME_ANS_SIZE);

// What the answer's digest is made of.
struct digest_input {
    id_field id{};
    nonce4 nonce{};
    nonce4 cnonce{};
    std::array<std::uint8_t, KEY_WINDOW_SIZE> key_window{};

    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.id);
        c.field(m.nonce);
        c.field(m.cnonce);
        c.field(m.key_window);
    }
};

}  // namespace

// ---- Station side ------------------------------------------------------------------

request_decode decode_time_request(std::span<const std::uint8_t> data) noexcept {
    request_decode d;
    d.length = data.size();
    // Tested before the length, since 0 also differs from 28 and would otherwise come out as
    // bad_length.
    if (data.empty()) {
        d.fault = request_fault::empty;
        return d;
    }
    if (data.size() != TIME_REQ_SIZE) {
        d.fault = request_fault::bad_length;
        return d;
    }
    time_request& r = d.request;
    // The equal length checked above is what makes this copy fit the array.
    std::copy(data.begin(), data.end(), r.bytes.begin());
    request_fields f;
    read_fields(r.bytes, f);
    // When no NUL is found, find returns the end and the size is 16. An ID field of "ab" and 14
    // NULs gives 2.
    r.id_size = static_cast<std::size_t>(std::find(f.id.begin(), f.id.end(), std::uint8_t{0}) - f.id.begin());
    // id() is a view built from bytes and id_size, so both must be set before this call.
    r.id_utf8 = is_valid_utf8(r.id());
    r.seq = f.seq;
    r.elapsed_us = f.elapsed_us;
    r.nonce = f.nonce;
    return d;
}

time_answer build_time_answer(const time_request& req, double answer_time, std::string_view key,
                              const nonce4& cnonce, const nonce4& tail) {
    // The window starts at 31 at the latest and then ends at key byte 62, so a key that passes
    // this test holds every window.
    if (key.size() < NODE_KEY_SIZE) throw std::invalid_argument("node key shorter than 64 bytes");
    request_fields q;
    // The echoed ID and seq are read from the raw bytes, while the nonce and the window's seq come
    // from the decoded members, so req must have both in agreement, as decode_time_request leaves
    // them.
    read_fields(req.bytes, q);

    digest_input in;
    in.id = q.id;
    in.nonce = req.nonce;
    in.cnonce = cnonce;
    // For seq 37 the start is 37 & 31 = 5, which selects key bytes 5 to 36.
    const auto window = as_bytes(key).subspan(key_window(req.seq), KEY_WINDOW_SIZE);
    std::copy(window.begin(), window.end(), in.key_window.begin());
    std::array<std::uint8_t, wire_size<digest_input>()> input{};
    write_fields(input, in);

    answer_fields f;
    f.id = q.id;
    f.seq = q.seq;
    f.answer_time = answer_time;
    f.cnonce = cnonce;
    f.digest = md5(std::span<const std::uint8_t>(input));
    f.tail = tail;
    time_answer a{};
    write_fields(a, f);
    return a;
}

// ---- Node side ---------------------------------------------------------------------

time_request_msg build_time_request(const id_field& field, std::uint32_t seq, std::uint32_t elapsed_us,
                                    const nonce4& nonce) noexcept {
    time_request_msg m{};
    // The values follow the member order of request_fields; seq and elapsed_us have the same type,
    // so swapping them would still compile.
    write_fields(m, request_fields{field, seq, elapsed_us, nonce});
    return m;
}

answer_check check_time_answer(std::span<const std::uint8_t> answer, const time_request_msg& request,
                               std::string_view key) {
    answer_check c;
    if (answer.size() != TIME_ANS_SIZE) {
        c.fault = answer_fault::bad_length;
        return c;
    }
    answer_fields got;
    read_fields(answer, got);
    request_fields sent;
    read_fields(request, sent);
    // The ID is compared over all 16 bytes, including those after a NUL.
    if (got.id != sent.id || got.seq != sent.seq) {
        c.fault = answer_fault::not_echoed;
        return c;
    }
    // Set before the digest is checked, so it is also filled in on a digest_mismatch; callers must
    // look at fault first.
    c.answer_time = got.answer_time;
    // The request array has exactly 28 bytes, so decoding cannot fail and its fault is not looked
    // at.
    const time_request req = decode_time_request(request).request;
    // ID and seq are already known to be equal, and the time, cnonce and tail are taken from the
    // answer itself, so a difference between the two messages can lie in the digest alone.
    const time_answer expect = build_time_answer(req, c.answer_time, key, got.cnonce, got.tail);
    if (!equal_constant_time(std::span<const std::uint8_t>(expect), answer)) c.fault = answer_fault::digest_mismatch;
    return c;
}

}  // namespace tsn
