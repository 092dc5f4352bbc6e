// Time requests as a node sends them and the fields of a time answer, built
// and read independently of the station's codec, for the tests of the codec
// and of the time service.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "proto/time_msg.h"

namespace tsn::testing {

using bytes = std::vector<std::uint8_t>;

// A time request: ID filled up with NUL to 16 bytes, little-endian numbers.
inline bytes request(std::string_view id_field, std::uint32_t seq, std::uint32_t elapsed_us = 0,
                     nonce4 nonce = {0xA1, 0xB2, 0xC3, 0xD4}) {
    bytes b(id_field.begin(), id_field.end());
    b.resize(16, 0);
    for (const std::uint32_t v : {seq, elapsed_us}) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    b.insert(b.end(), nonce.begin(), nonce.end());
    return b;
}

// The answer time: the little-endian double at byte 20.
inline double answer_time_of(const time_answer& a) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(a[20 + i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

// The digest the node expects for an answer: ID field, its nonce, the
// answer's cnonce and the key window from byte k.
inline md5_digest expected_digest(const bytes& req, const time_answer& a, std::string_view key, std::size_t k) {
    std::string in(req.begin(), req.begin() + 16);
    in.append(req.begin() + 24, req.begin() + 28);
    in.append(a.begin() + 28, a.begin() + 32);
    in.append(key.substr(k, 32));
    return md5(in);
}

// The digest an answer carries, at byte 32.
inline md5_digest digest_of(const time_answer& a) {
    md5_digest d{};
    std::copy_n(a.begin() + 32, 16, d.begin());
    return d;
}

}  // namespace tsn::testing
