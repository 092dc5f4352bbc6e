// The wire cursors: a layout read back from what it wrote, little-endian
// numbers whatever the host, and spans too short for the layout, on either
// side, neither read nor written beyond their end.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "proto/wire_cursor.h"

namespace tsn {
namespace {

using bytes = std::vector<std::uint8_t>;

// A layout with every kind of field and a gap.
struct sample_fields {
    std::array<std::uint8_t, 3> tag{};
    std::uint32_t count = 0;
    double value = 0.0;
    std::array<std::uint8_t, 2> tail{};

    template <class C, class M>
    static constexpr void layout(C& c, M& m) {
        c.field(m.tag);    // 0-2
        c.field(m.count);  // 3-6
        c.skip(1);         // 7
        c.field(m.value);  // 8-15
        c.field(m.tail);   // 16-17
    }

    bool operator==(const sample_fields&) const = default;
};
static_assert(wire_size<sample_fields>() == 18);

TEST(wire_cursor, layouts_come_back_as_written) {
    const sample_fields cases[] = {
        {},
        {{'A', 'B', 'C'}, 1, 1.5, {0xFF, 0x00}},
        {{0, 0, 0}, std::numeric_limits<std::uint32_t>::max(), -0.0, {1, 2}},
        {{9, 8, 7}, 0x80000001U, std::numeric_limits<double>::max(), {0xAA, 0x55}},
        {{1, 1, 1}, 42, std::numeric_limits<double>::denorm_min(), {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        bytes b(18, 0xEE);
        ASSERT_TRUE(write_fields(b, c));
        EXPECT_EQ(b[7], 0xEE) << "a skipped byte is left as it was";
        sample_fields back;
        ASSERT_TRUE(read_fields(b, back));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value), std::bit_cast<std::uint64_t>(c.value));
        EXPECT_EQ(back, c);
    }
    // A NaN keeps its bits (payload and sign) through both cursors.
    sample_fields nan;
    nan.value = std::bit_cast<double>(std::uint64_t{0xFFF8'0000'DEAD'BEEF});
    bytes b(18);
    write_fields(b, nan);
    sample_fields back;
    read_fields(b, back);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value), 0xFFF8'0000'DEAD'BEEFU);
}

TEST(wire_cursor, numbers_are_little_endian) {
    struct number_case {
        bytes wire;
        std::uint32_t u32;
    };
    const number_case words[] = {
        {{0x01, 0x00, 0x00, 0x00}, 1},
        {{0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {{0x00, 0x00, 0x00, 0x80}, 0x80000000U},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFU},
    };
    for (const auto& c : words) {
        SCOPED_TRACE(c.u32);
        wire_reader r{c.wire};
        EXPECT_EQ(r.u32(), c.u32);
        bytes out(4);
        wire_writer w{out};
        w.field(c.u32);
        EXPECT_EQ(out, c.wire);
    }
    // 1.0 is 0x3FF0000000000000: its high byte goes last.
    const bytes one = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    wire_reader r{one};
    EXPECT_EQ(r.f64(), 1.0);
    bytes out(8);
    wire_writer w{out};
    w.field(1.0);
    EXPECT_EQ(out, one);
}

TEST(wire_cursor, short_spans_are_neither_overread_nor_overwritten) {
    // Each size short of the layout's 18 bytes, inside a larger buffer whose
    // bytes beyond the span must stay as they are.
    const sample_fields full{{'x', 'y', 'z'}, 0x01020304, 2.0, {7, 7}};
    bytes whole(18);
    write_fields(whole, full);
    for (const std::size_t size : {0U, 1U, 3U, 5U, 7U, 8U, 15U, 17U}) {
        SCOPED_TRACE(size);
        bytes guard(size + 4, 0xC3);
        EXPECT_FALSE(write_fields(std::span(guard).first(size), full));
        for (std::size_t i = size; i < guard.size(); ++i) EXPECT_EQ(guard[i], 0xC3) << "byte " << i;

        const bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        sample_fields back;
        EXPECT_FALSE(read_fields(part, back));
        // The fields that fit whole read as written; nothing reads as more
        // than the span held.
        if (size >= 3) {
            EXPECT_EQ(back.tag, full.tag);
        }
        if (size >= 7) {
            EXPECT_EQ(back.count, full.count);
        }
        if (size < 16) {
            EXPECT_EQ(back.value, 0.0) << "2.0's one non-zero byte is its last";
        }
        EXPECT_EQ(back.tail[0], size == 17 ? 7 : 0);
        EXPECT_EQ(back.tail[1], 0);
    }
    // A field cut by the end: the bytes there are taken, the rest are zero,
    // and the reader stays at the end.
    const bytes cut = {0x11, 0x22};
    wire_reader r{cut};
    EXPECT_EQ(r.u32(), 0x2211U);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.offset(), 2U);
    EXPECT_EQ(r.left(), 0U);
    EXPECT_TRUE(r.take(1).empty());
}

TEST(wire_cursor, exact_and_longer_spans_are_ok) {
    const sample_fields f{{1, 2, 3}, 5, 0.25, {4, 5}};
    bytes longer(30, 0x99);
    ASSERT_TRUE(write_fields(longer, f));
    for (std::size_t i = 18; i < longer.size(); ++i) EXPECT_EQ(longer[i], 0x99);
    sample_fields back;
    EXPECT_TRUE(read_fields(longer, back));
    EXPECT_EQ(back, f);
    EXPECT_TRUE(read_fields(std::span<const std::uint8_t>(longer).first(18), back));
}

}  // namespace
}  // namespace tsn
