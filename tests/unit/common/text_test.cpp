/*
 * Table-driven checks of the text helpers, which decode, split, trim, lower or escape raw bytes.
 * Tests share no state: they compare a helper's result with a literal, mostly by walking a list of
 * inputs and expected outputs. Failure messages in the loops mostly pass the input through
 * tsn::printable, so that control and undecodable bytes stay legible in the log.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Text, DecodeUtf8LossyEscapesEveryUndecodableByte) {
    struct decode_case {
        // Held as std::string because one row has a NUL inside, which a plain C string would cut
        // at "a".
        std::string in, out;
    };
    const decode_case cases[] = {
        {"plain", "plain"},
        {"\xEF\xBB\xBFtag", "\xEF\xBB\xBFtag"},              // BOM is text, kept
        {"caf\xC3\xA9", "caf\xC3\xA9"},                      // é
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
        {"a\xFF" "b", "a\\xffb"},
        {"\xC3", "\\xc3"},                                   // cut sequence
        {"\xC0\xAF", "\\xc0\\xaf"},                          // overlong
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                 // surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},        // above U+10FFFF
        {"\xE6\x97" "x", "\\xe6\\x97x"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tsn::decode_utf8_lossy(c.in), c.out) << tsn::printable(c.in);
        // The same table serves the validity check: input is valid exactly when decoding leaves it
        // unchanged.
        EXPECT_EQ(tsn::is_valid_utf8(c.in), c.in == c.out) << tsn::printable(c.in);
    }
}

TEST(Text, SplitLinesAtEveryLineBreak) {
    using lines = std::vector<std::string>;
    struct split_case {
        std::string in;
        lines out;
    };
    // "\r\n" is one break but "\r\r\n" is two, hence the empty line between. A final break opens
    // no further line, so "\n" alone gives one empty line.
    const split_case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\rc\n", {"a", "b", "c"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\vb\fc\x1c" "d", {"a", "b", "c", "d"}},
        {"a\xC2\x85" "b\xE2\x80\xA8" "c", {"a", "b", "c"}},
        {"\n", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(tsn::split_lines(c.in), c.out) << tsn::printable(c.in);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct trim_case {
        const char* in;
        const char* out;
    };
    const trim_case cases[] = {
        {"  a b \t", "a b"},
        {"\xE3\x80\x80tag\xE3\x80\x80", "tag"},  // ideographic space
        {"\xC2\xA0x", "x"},
        {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},     // a BOM is not white space
        {"   ", ""},
        {"x\xFF ", "x\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(tsn::trim(c.in), c.out) << c.in;
}

TEST(Text, SplitKeepsEmptyItems) {
    // Unlike split_lines, a trailing separator yields a last empty item, and empty input yields
    // one item, not none.
    EXPECT_EQ(tsn::split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_EQ(tsn::split("", ','), (std::vector<std::string_view>{""}));
}

TEST(Text, AsciiLowerTouchesAsciiLettersOnly) {
    // '@' and '[' sit just outside 'A' to 'Z' in ASCII, so they catch a range that is off by one.
    const std::pair<std::string, std::string> cases[] = {
        {"A", "a"}, {"Z", "z"}, {"q", "q"}, {"@", "@"}, {"[", "["}, {"\xC1", "\xC1"}, {"\xE0H", "\xE0h"},
        {"Daily", "daily"}, {"F.KEY", "f.key"},
    };
    for (const auto& [in, lower] : cases) EXPECT_EQ(tsn::ascii_lower(in), lower) << tsn::printable(in);
}

TEST(Text, PrintableEscapesControlAndHighBytes) {
    // The length 6 keeps the NUL. The backslash is escaped too, so a literal "\x07" cannot be
    // mistaken for an escaped byte.
    EXPECT_EQ(tsn::printable(std::string("ID\0\x07\xE6\\", 6)), "ID\\x00\\x07\\xe6\\x5c");
}

TEST(Text, WithoutStylesDropsEscapeSequencesAndTheBellOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\x1b[101;93m!!\a Disk full\x1b[0m", "!! Disk full"},
        {"\x1b[2K\x1b[1A\rline", "\rline"},    // erase and cursor movement; the carriage return stays
        {"a\x1b" "7b\x1b" "8c", "abc"},           // two-character escapes
        {"plain, \xE6\x97\xA5\xE6\x9C\xAC", "plain, \xE6\x97\xA5\xE6\x9C\xAC"},
        {"cut \x1b[10", "cut "},                  // a sequence cut short at the end
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tsn::without_styles(in), out) << tsn::printable(in);
}

}  // namespace
