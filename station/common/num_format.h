// Fixed-point number text, byte for byte as C's printf("%.*f") writes it.
//
// Data files hold hundreds of thousands of numbers per upload, so the common
// case (magnitudes below about 9e12 with up to nine decimals) is formatted with
// exact integer arithmetic on the binary value instead of going through the C
// library; everything else falls back to snprintf, which is exact too. Either
// way the result is the correctly rounded decimal of the exact binary value,
// ties to even, and a negative value that rounds to zero keeps its sign ("-0").
//
// Non-finite values are written "nan", "inf" and "-inf". A NaN is "nan" whatever
// its sign bit (the C library would write "-nan" for the NaN that inf - inf
// yields on x86).
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace tsn {

// Largest precision format_fixed accepts.
inline constexpr int FIXED_PREC_MAX = 9;

// Longest text format_fixed writes: sign, 309 integer digits, point, decimals.
inline constexpr std::size_t FIXED_TEXT_MAX = 1 + 309 + 1 + FIXED_PREC_MAX;

// Writes v with prec decimals (0 to FIXED_PREC_MAX) to out, which must have
// room for FIXED_TEXT_MAX characters; returns one past the last written.
// No terminating NUL is written.
char* format_fixed(char* out, double v, int prec) noexcept;

// Appends the same text to s.
void append_fixed(std::string& s, double v, int prec);

// The same text as a new string.
std::string fixed_text(double v, int prec);

namespace detail {
// format_fixed computed without a 128-bit integer type, as on 32-bit
// targets; the same text. Exposed so that it is tested on every target.
char* format_fixed_portable(char* out, double v, int prec) noexcept;
}  // namespace detail

// Shortest decimal text of a real number that reads back to the same value,
// with at least one digit after the point ("2.55", "-1.0", "0.1"); "inf",
// "-inf" and "nan" for the non-finite values.
std::string real_text(double v);

}  // namespace tsn
