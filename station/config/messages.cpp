/*
 * Looks up message texts by key and language and fills values into their patterns. An ml_table is
 * given its language codes and the texts of each key; an ml_bound then copies out one text per key
 * for a single language, so later additions to the table do not reach it. The language code can
 * come from choose_app_lang, which asks the command line first and LANG.conf second. fill works on
 * one pattern at a time and throws std::invalid_argument, through bad_pattern, when pattern and
 * arguments do not fit together.
 */
#include "config/messages.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/file_env.h"
#include "common/num_format.h"
#include "common/text.h"
#include "common/text_file.h"

namespace tsn {
namespace detail {

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes long,
        // counts as one character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

void append_padded(std::string& out, std::string_view text, std::size_t width, bool left) {
    const std::size_t n = char_count(text);
    // The comparison comes first because the subtraction is unsigned and would wrap. Text longer
    // than width is kept whole.
    const std::size_t pad = n < width ? width - n : 0;
    if (!left) out.append(pad, ' ');
    out += text;
    if (left) out.append(pad, ' ');
}

std::string plain_text(const msg_arg& a) {
    if (const auto* s = std::get_if<std::string>(&a)) return *s;
    if (const auto* i = std::get_if<long long>(&a)) return std::to_string(*i);
    return real_text(std::get<double>(a));
}

[[noreturn]] void bad_pattern(std::string_view pattern, const char* why) {
    throw std::invalid_argument(std::string(why) + " in message pattern \"" + std::string(pattern) + "\"");
}

ml_table::ml_table(std::vector<std::string> langs) : langs_(std::move(langs)) {
    // lang_index lowers the code it looks for as well, so "DE" and "de" match.
    for (auto& l : langs_) l = ascii_lower(l);
}

void ml_table::add(std::string_view key, std::vector<std::string> texts) {
    // A key added again replaces its earlier texts.
    messages_.insert_or_assign(std::string(key), std::move(texts));
}

std::size_t ml_table::lang_index(std::string_view code) const {
    const std::string lower = ascii_lower(code);
    // The result is a position in a key's texts, where 0 serves unknown languages. With the codes
    // "de" and "fr", "FR" gives 2 and "it" gives 0.
    for (std::size_t i = 0; i < langs_.size(); ++i) {
        if (langs_[i] == lower) return i + 1;
    }
    return 0;
}

ml_bound::ml_bound(const ml_table& table, std::string_view lang) {
    const std::size_t index = table.lang_index(lang);
    for (const auto& [key, texts] : table.messages()) {
        // A key with too few texts for this language is still bound, to NO_DEF_TEXT, so at()
        // throws just for keys the table did not have.
        texts_.emplace(key, index < texts.size() ? texts[index] : std::string(NO_DEF_TEXT));
    }
}

const std::string& ml_bound::at(std::string_view key) const {
    const auto it = texts_.find(key);
    if (it == texts_.end()) throw std::out_of_range("No message " + std::string(key));
    return it->second;
}

}  // namespace detail

const lang_texts& default_texts() {
    static const lang_texts texts;
    return texts;
}

std::string choose_app_lang(file_env& env, int argc, const char* const* argv, const std::filesystem::path& tsrn_root) {
    if (argc >= 2 && argv != nullptr && argv[1] != nullptr) return argv[1];
    const std::filesystem::path file = tsrn_root / "LANG.conf";
    try {
        if (!env.stat(file)) return "default";
    } catch (const std::filesystem::filesystem_error&) {
        return "default";  // a file that cannot be looked at counts as none
    }
    // This read is outside the try block: an error it throws reaches the caller instead of turning
    // into "default".
    const std::vector<std::string> lines = split_lines(read_text_file(env, file));
    if (lines.empty()) return "";
    return std::string(trim(lines.front()));
}

// Each conversion takes the next argument in order, while %% takes none; arguments left over are
// ignored. "%-5s|%3d" with "ab" and 7 gives "ab   |  7".
std::string fill(std::string_view pattern, std::initializer_list<msg_arg> args) {
    std::string out;
    out.reserve(pattern.size() + 16 * args.size());
    auto next = args.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i >= pattern.size()) detail::bad_pattern(pattern, "Lone %");
        if (pattern[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        bool left = false;
        if (pattern[i] == '-') {
            left = true;
            ++i;
        }
        // A leading 0 is just a digit of the width, so padding is done with spaces: "%05d" with 42
        // gives three spaces and 42.
        std::size_t width = 0;
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
            width = width * 10 + static_cast<std::size_t>(pattern[i] - '0');
            // Checking after every digit also keeps the multiplication from overflowing on a long
            // run of digits.
            if (width > 1000) detail::bad_pattern(pattern, "Width too large");
            ++i;
        }
        // -1 means no precision was written: "%f" then uses 6 places, while "%.f" uses 0. Only the
        // f conversion uses it; "%.3s" does not shorten its text.
        int prec = -1;
        if (i < pattern.size() && pattern[i] == '.') {
            ++i;
            prec = 0;
            while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
                prec = prec * 10 + (pattern[i] - '0');
                if (prec > FIXED_PREC_MAX) detail::bad_pattern(pattern, "Precision too large");
                ++i;
            }
        }
        if (i >= pattern.size()) detail::bad_pattern(pattern, "Incomplete conversion");
        const char conv = pattern[i++];
        if (next == args.end()) detail::bad_pattern(pattern, "Too few arguments");
        const msg_arg& a = *next++;
        std::string piece;
        switch (conv) {
            case 's':
            case 'r':
                piece = detail::plain_text(a);
                break;
            case 'd':
                if (const auto* n = std::get_if<long long>(&a)) {
                    piece = std::to_string(*n);
                } else if (const auto* d = std::get_if<double>(&a)) {
                    if (!std::isfinite(*d)) detail::bad_pattern(pattern, "Non-finite value for %d");
                    // Cuts toward zero without a cast to an integer type, which would be undefined
                    // for values out of range: -2.7 gives "-2". A value such as -0.3 becomes
                    // negative zero, whose sign the next line drops.
                    piece = fixed_text(std::trunc(*d), 0);
                    if (piece == "-0") piece = "0";
                } else {
                    detail::bad_pattern(pattern, "Text given for %d");
                }
                break;
            case 'f':
                if (const auto* n = std::get_if<long long>(&a)) {
                    // Whole numbers beyond 2^53 may be rounded by the conversion to double.
                    piece = fixed_text(static_cast<double>(*n), prec < 0 ? 6 : prec);
                } else if (const auto* d = std::get_if<double>(&a)) {
                    piece = fixed_text(*d, prec < 0 ? 6 : prec);
                } else {
                    detail::bad_pattern(pattern, "Text given for %f");
                }
                break;
            default:
                detail::bad_pattern(pattern, "Unknown conversion");
        }
        detail::append_padded(out, piece, width, left);
    }
    return out;
}

}  // namespace tsn
