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

#ifdef __SIZEOF_INT128__

// N = mantissa * 10^prec / 2^shift rounded to nearest, ties to even, in
// exact integers: mantissa * 10^prec < 2^53 * 2^30 fits comfortably in 128
// bits. False when N does not fit the fast path (N >= 10^19).
inline bool round_scaled(std::uint64_t mantissa, std::uint64_t pow10, int shift, std::uint64_t& n) noexcept {
    n = 0;
    if (shift >= 120) return true;  // v * 10^prec < 2^83 / 2^120, rounds to 0
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * pow10;
    const unsigned __int128 one = 1;
    unsigned __int128 q = scaled >> shift;
    const unsigned __int128 rem = scaled & ((one << shift) - 1);
    const unsigned __int128 half = one << (shift - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
    if ((q >> 64) != 0 || static_cast<std::uint64_t>(q) >= 10'000'000'000'000'000'000ULL) return false;
    n = static_cast<std::uint64_t>(q);
    return true;
}

#endif

// The same rounding without a 128-bit type (32-bit targets): the product
// as two 64-bit words from four 32x32-bit partial products; the rounding
// looks at the bit just below the cut (the half) and whether any bit below
// that is set.
inline bool round_scaled_words(std::uint64_t mantissa, std::uint64_t pow10, int shift, std::uint64_t& n) noexcept {
    n = 0;
    if (shift >= 120) return true;
    constexpr std::uint64_t LOW32 = 0xFFFF'FFFFULL;
    const std::uint64_t p0 = (mantissa & LOW32) * (pow10 & LOW32);
    const std::uint64_t p1 = (mantissa & LOW32) * (pow10 >> 32);
    const std::uint64_t p2 = (mantissa >> 32) * (pow10 & LOW32);
    const std::uint64_t p3 = (mantissa >> 32) * (pow10 >> 32);
    const std::uint64_t mid = (p0 >> 32) + (p1 & LOW32) + (p2 & LOW32);
    const std::uint64_t lo = (mid << 32) | (p0 & LOW32);
    const std::uint64_t hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);

    // q = (hi:lo) >> shift, 1 <= shift < 120.
    std::uint64_t q_lo = 0;
    std::uint64_t q_hi = 0;
    if (shift >= 64) {
        q_lo = hi >> (shift - 64);
    } else {
        q_lo = (lo >> shift) | (hi << (64 - shift));
        q_hi = hi >> shift;
    }
    // The half bit (shift - 1) and the bits below it.
    const int h = shift - 1;
    const bool half = ((h >= 64 ? hi >> (h - 64) : lo >> h) & 1) != 0;
    bool below = false;
    if (h >= 64) {
        below = lo != 0 || (hi & ((1ULL << (h - 64)) - 1)) != 0;
    } else if (h > 0) {
        below = (lo & ((1ULL << h) - 1)) != 0;
    }
    if (half && (below || (q_lo & 1) != 0)) {
        if (++q_lo == 0) ++q_hi;
    }
    if (q_hi != 0 || q_lo >= 10'000'000'000'000'000'000ULL) return false;
    n = q_lo;
    return true;
}

template <bool (*Round)(std::uint64_t, std::uint64_t, int, std::uint64_t&) noexcept>
char* format_fixed_with(char* out, double v, int prec) noexcept {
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

    const std::uint64_t unit = POW10[static_cast<std::size_t>(prec)];
    std::uint64_t n = 0;
    if (!Round(mantissa, unit, -exp2, n)) return format_slow(out, v, prec);

    if (negative) *out++ = '-';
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

char* format_fixed_portable(char* out, double v, int prec) noexcept {
    return format_fixed_with<round_scaled_words>(out, v, prec);
}

}  // namespace detail

char* format_fixed(char* out, double v, int prec) noexcept {
#ifdef __SIZEOF_INT128__
    return detail::format_fixed_with<detail::round_scaled>(out, v, prec);
#else
    return detail::format_fixed_with<detail::round_scaled_words>(out, v, prec);
#endif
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
