#include "common/num_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tsn {
namespace detail {

constexpr std::array<std::uint64_t, FIXED_PREC_MAX + 1> POW10 = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL};

// "00".."99": two digits per table look-up halves the divisions.
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// Writes exactly `digits` decimal digits of v (zero-padded) ending at end.
inline void write_digits_backwards(char* end, std::uint64_t v, int digits) noexcept {
    while (digits >= 2) {
        const auto pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        end -= 2;
        end[0] = DIGIT_PAIRS[pair];
        end[1] = DIGIT_PAIRS[pair + 1];
        digits -= 2;
    }
    if (digits == 1) {
        *--end = static_cast<char>('0' + v % 10);
    }
}

inline int decimal_length(std::uint64_t v) noexcept {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

char* format_slow(char* out, double v, int prec) noexcept {
    // snprintf is the reference for finite values; the buffer is large enough
    // for the widest finite double with FIXED_PREC_MAX decimals.
    char buf[FIXED_TEXT_MAX + 1];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    const auto len = n < 0 ? std::size_t{0} : static_cast<std::size_t>(n);
    std::memcpy(out, buf, len);
    return out + len;
}

}  // namespace detail

char* format_fixed(char* out, double v, int prec) noexcept {
    using namespace detail;
    if (prec < 0) prec = 0;
    if (prec > FIXED_PREC_MAX) prec = FIXED_PREC_MAX;

    const auto bits = std::bit_cast<std::uint64_t>(v);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((1ULL << 52) - 1);

    if (biased == 0x7FF) {
        if (fraction != 0) {
            std::memcpy(out, "nan", 3);
            return out + 3;
        }
        if (negative) *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }

    // v = mantissa * 2^exp2, exactly.
    const std::uint64_t mantissa = biased == 0 ? fraction : (fraction | (1ULL << 52));
    const int exp2 = biased == 0 ? -1074 : biased - 1075;
    if (exp2 >= 0) {
        return format_slow(out, v, prec);  // |v| >= 2^52: rare in measurement data
    }

    // N = v * 10^prec rounded to nearest, ties to even, in exact integers:
    // mantissa * 10^prec < 2^53 * 2^30 fits comfortably in 128 bits.
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(mantissa) * POW10[static_cast<std::size_t>(prec)];
    const int shift = -exp2;
    std::uint64_t n = 0;
    if (shift < 120) {
        const unsigned __int128 one = 1;
        unsigned __int128 q = scaled >> shift;
        const unsigned __int128 rem = scaled & ((one << shift) - 1);
        const unsigned __int128 half = one << (shift - 1);
        if (rem > half || (rem == half && (q & 1) != 0)) ++q;
        if ((q >> 64) != 0 || static_cast<std::uint64_t>(q) >= 10'000'000'000'000'000'000ULL) {
            return format_slow(out, v, prec);
        }
        n = static_cast<std::uint64_t>(q);
    }
    // else: v * 10^prec < 2^83 / 2^120, rounds to 0.

    if (negative) *out++ = '-';
    const std::uint64_t unit = POW10[static_cast<std::size_t>(prec)];
    const std::uint64_t whole = n / unit;
    const int whole_len = decimal_length(whole);
    write_digits_backwards(out + whole_len, whole, whole_len);
    out += whole_len;
    if (prec > 0) {
        *out++ = '.';
        write_digits_backwards(out + prec, n % unit, prec);
        out += prec;
    }
    return out;
}

void append_fixed(std::string& s, double v, int prec) {
    char buf[FIXED_TEXT_MAX];
    const char* end = format_fixed(buf, v, prec);
    s.append(buf, static_cast<std::size_t>(end - buf));
}

std::string fixed_text(double v, int prec) {
    std::string s;
    append_fixed(s, v, prec);
    return s;
}

std::string real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, then laid out the way operators know from
    // reals elsewhere: plain decimals for exponents -4 to 15, otherwise
    // scientific with a signed, at least two-digit exponent ("1e+16", "1.5e-05").
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    const std::string sci(buf.data(), res.ptr);
    const std::size_t e_pos = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    const int exp10 = std::stoi(sci.substr(e_pos + 1));
    std::string out = negative ? "-" : "";
    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int mag = exp10 < 0 ? -exp10 : exp10;
        out += exp10 < 0 ? "e-" : "e+";
        if (mag < 10) out += '0';
        out += std::to_string(mag);
        return out;
    }
    if (exp10 < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
        return out;
    }
    const auto whole = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return out;
}

}  // namespace tsn
