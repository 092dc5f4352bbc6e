// A datagram on the UDP time port, through the check the time service runs
// first on every datagram (decode_time_request), and for a request of the
// right length through the answer the service would send.
//
// Properties: the fault is "empty" exactly for no bytes and "bad length" for
// every length but 28; a decoded request keeps the datagram's bytes, its ID
// ends at the first NUL of the 16-byte field, its numbers are the
// little-endian words at 16 and 20; an answer echoes the request's first 20
// bytes, carries the answer time bit for bit and digests the key window
// that seq picks.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "common/digest.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "proto/time_msg.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string node_key() {
    std::string k(tsn::NODE_KEY_SIZE, '\0');
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(0x40 + i);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tsn;
    const std::span<const std::uint8_t> in(data, size);
    const request_decode d = decode_time_request(in);
    FUZZ_CHECK(d.length == size);
    if (size == 0) {
        FUZZ_CHECK(d.fault == request_fault::empty);
        return 0;
    }
    if (size != TIME_REQ_SIZE) {
        FUZZ_CHECK(d.fault == request_fault::bad_length);
        return 0;
    }
    FUZZ_CHECK(d.fault == request_fault::none);

    const time_request& r = d.request;
    FUZZ_CHECK(std::equal(r.bytes.begin(), r.bytes.end(), data));
    FUZZ_CHECK(r.id_size <= ID_FIELD_SIZE);
    const std::string_view id = r.id();
    FUZZ_CHECK(id.find('\0') == std::string_view::npos);
    FUZZ_CHECK(r.id_size == ID_FIELD_SIZE || data[r.id_size] == 0);
    FUZZ_CHECK(r.id_utf8 == is_valid_utf8(id));
    FUZZ_CHECK(r.seq == le32(data + 16));
    FUZZ_CHECK(r.elapsed_us == le32(data + 20));
    FUZZ_CHECK(std::equal(r.nonce.begin(), r.nonce.end(), data + 24));
    // What the station shows of an untrusted ID is printable ASCII.
    for (const char c : printable(id)) FUZZ_CHECK(c >= 0x20 && c < 0x7F);

    // The answer, with the request's own numbers as answer time (any bit
    // pattern, NaN included, goes out unchanged) and random parts.
    static const std::string key = node_key();
    const nonce4 cnonce{data[0], data[5], data[10], data[15]};
    const nonce4 tail{data[27], data[26], data[25], data[24]};
    const double answer_time = std::bit_cast<double>(static_cast<std::uint64_t>(r.seq) << 32 | r.elapsed_us);
    const time_answer a = build_time_answer(r, answer_time, key, cnonce, tail);
    FUZZ_CHECK(std::equal(a.begin(), a.begin() + 20, data));
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(a[20 + i]) << (8 * i);
    FUZZ_CHECK(bits == std::bit_cast<std::uint64_t>(answer_time));
    FUZZ_CHECK(std::equal(cnonce.begin(), cnonce.end(), a.begin() + 28));
    FUZZ_CHECK(std::equal(tail.begin(), tail.end(), a.begin() + 48));
    std::string digest_input(reinterpret_cast<const char*>(data), ID_FIELD_SIZE);
    digest_input.append(reinterpret_cast<const char*>(data) + 24, 4);
    digest_input.append(reinterpret_cast<const char*>(cnonce.data()), 4);
    digest_input += key.substr(r.seq & KEY_WINDOW_MASK, KEY_WINDOW_SIZE);
    const md5_digest expect = md5(digest_input);
    FUZZ_CHECK(std::equal(expect.begin(), expect.end(), a.begin() + 32));
    return 0;
}
