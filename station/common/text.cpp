/*
 * Works on text as raw bytes, independent of any locale. utf8_sequence_length judges one position
 * and returns the length of a valid sequence or 0; the decoder, the validator, the byte lister and
 * trim step forward by that length, and where they carry on after a 0 they step one byte. Line
 * breaks are matched on raw bytes instead, so split_lines also works on text that was not decoded.
 * No state is kept between calls, and the functions that return string_view hand back parts of the
 * caller's text, which must outlive them.
 */
#include "common/text.h"

#include <array>
#include <cstdint>

namespace tsn {
namespace detail {

constexpr char HEX[] = "0123456789abcdef";

// The parameter is unsigned so that both nibbles index HEX within 0 to 15; a negative char would
// reach before the table. Byte 0x0A gives \x0a, two digits even when the first is zero.
void append_escaped(std::string& out, unsigned char c) {
    out += '\\';
    out += 'x';
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. Together with
    // the continuation bytes 80 to BF and the bytes from F5 up they end in the final else and give
    // 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlongs
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // After F0 a second byte below 0x90 would encode a value under U+10000, which fits in
        // three bytes.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below. A sequence cut off by the end of the text counts as
    // invalid from its first byte.
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

// Length of the line break at s[i], or 0.
std::size_t line_break_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // CR LF is taken as one break of two bytes; counted as two breaks it would produce an extra
    // empty line.
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        return 3;
    }
    return 0;
}

// Code point of the valid sequence at s[i] of length len.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    // The cast through unsigned char stops bytes from 0x80 up from being sign-extended into the
    // higher bits of the result.
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        // For C2 A0: 0x02 shifted by 6 is 0x80, or-ed with 0x20 gives U+00A0.
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_space(std::uint32_t cp) {
    // 0x1F counts as a space here although line_break_length does not break at it.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace detail

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = detail::utf8_sequence_length(bytes, i);
        if (len == 0) {
            detail::append_escaped(out, static_cast<unsigned char>(bytes[i]));
            // Skips one byte, not the length the lead byte announced, so the next byte is judged
            // afresh: E2 41 becomes \xe2 followed by A.
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = detail::utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::vector<undecodable_byte> undecodable_bytes(std::string_view bytes) {
    std::vector<undecodable_byte> out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = detail::utf8_sequence_length(bytes, i);
        if (len == 0) {
            out.push_back({i + 1, static_cast<unsigned char>(bytes[i])});
            ++i;
        } else {
            i += len;
        }
    }
    return out;
}

bool safe_path_part(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is given explicitly because the literal contains a NUL, at which a view built
    // from the pointer alone would end.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t br = detail::line_break_length(text, i);
        if (br == 0) {
            ++i;
            continue;
        }
        // Two breaks in a row give an empty line between them: "a\n\nb" yields "a", "" and "b".
        lines.emplace_back(text.substr(start, i - start));
        i += br;
        start = i;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// Without a "#", find returns npos and substr keeps the whole line.
std::string_view uncommented(std::string_view line) { return trim(line.substr(0, line.find('#'))); }

// An invalid byte counts as text, so trimming stops there. The second pass also runs forward,
// since sequence lengths are known only from the lead byte, and moves end behind each code point
// that is not a space. For " a b " begin is 1 and end is 4, leaving "a b"; text of spaces alone
// gives an empty view.
std::string_view trim(std::string_view s) {
    // Leading: walk forward over whole code points.
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t len = detail::utf8_sequence_length(s, begin);
        if (len == 0 || !detail::is_space(detail::code_point(s, begin, len))) break;
        begin += len;
    }
    // Trailing: find the last code point that is not a space.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = detail::utf8_sequence_length(s, i);
        const bool space = len != 0 && detail::is_space(detail::code_point(s, i, len));
        if (len == 0) len = 1;
        i += len;
        if (!space) end = i;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (std::size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1) {
        items.push_back(s.substr(start, pos - start));
    }
    // Added even when nothing follows the last separator, so an empty text gives one empty item.
    items.push_back(s.substr(start));
    return items;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped as well, so a literal \x41 in the input cannot be confused with
        // an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            detail::append_escaped(out, c);
        }
    }
    return out;
}

std::string without_styles(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\a') continue;
        if (c != '\x1b') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            // Control sequence: parameters and intermediates up to the final byte.
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
        } else {
            ++i;  // a two-character escape
        }
    }
    return out;
}

}  // namespace tsn
