// The retained-memory record: the layout of its 42 fields, decoding and
// encoding back, the node's own tail, the re-encoding check, lengths that
// are not an image, and access by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "device/rtc_mem.h"

namespace tsn {
namespace {

using image_t = std::vector<std::uint8_t>;

// The record layout as the nodes lay it out.
struct layout_row {
    const char* name;
    // Counted from the start of the image. A u32 takes 4 bytes and an f64 takes 8, and each row
    // starts where the row before it ends: raw_time at 80 is followed by no_comm_cnt at 88.
    std::size_t offset;
    rtc_kind kind;
};
constexpr rtc_kind U = rtc_kind::u32;
constexpr rtc_kind F = rtc_kind::f64;
// Written out by hand rather than taken from rtc_fields(), so that the two can be compared. The
// tests pair them by index, so the order of the rows counts as well as their offsets. Every f64
// sits at a multiple of 8; pad_run_state at 180 brings AP_RSSI to 184.
const layout_row LAYOUT[] = {
    {"ip_pack_seq", 0, U},      {"sleep_hr_count", 4, U},   {"wifi.ok_cnt", 8, U},
    {"wifi.ng_cnt", 12, U},     {"wifi.last_ok_seq", 16, U}, {"wifi.last_ng_seq", 20, U},
    {"udp.ok_cnt", 24, U},      {"udp.ng_cnt", 28, U},      {"udp.last_ok_seq", 32, U},
    {"udp.last_ng_seq", 36, U}, {"tcp.ok_cnt", 40, U},      {"tcp.ng_cnt", 44, U},
    {"tcp.last_ok_seq", 48, U}, {"tcp.last_ng_seq", 52, U}, {"tgt.hrs", 56, U},
    {"tgt.us_hr", 60, U},       {"tgt.usecs", 64, U},       {"def.hrs", 68, U},
    {"def.us_hr", 72, U},       {"def.usecs", 76, U},       {"raw_time", 80, F},
    {"no_comm_cnt", 88, U},     {"init_contct_done", 92, U}, {"final_sleep", 96, U},
    {"init_fail", 100, U},      {"cur.hrs", 104, U},        {"cur.us_hr", 108, U},
    {"cur.usecs", 112, U},      {"dummy", 116, U},          {"last_time", 120, F},
    {"clck_adj0", 128, F},      {"clck_adj", 136, F},       {"prev_comm_fail", 144, U},
    {"initial_us", 148, U},     {"use_init_us", 152, U},    {"tadj_init", 156, U},
    {"time_adj", 160, F},       {"old_vdd3v3", 168, F},     {"run_state", 176, U},
    {"pad_run_state", 180, U},  {"AP_RSSI", 184, F},       {"Dev_Tmp", 192, F},
};

// Stores the low n bytes of v, lowest byte first: v = 2 with n = 4 gives 02 00 00 00. Nothing
// checks the range, so at + n must not exceed the size of img.
void put_le(image_t& img, std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) img[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// A distinct value per field, no byte of it zero.
rtc_value sample_value(std::size_t i) {
    // The step adds i to each of the four bytes without a carry. The last u32 row, i = 39, gives
    // 0x38495A6B, so swapped bytes or a neighbour's value would show.
    if (LAYOUT[i].kind == U) return rtc_value{static_cast<std::uint32_t>(0x11223344u + 0x01010101u * i)};
    return rtc_value{-1234.5625 - static_cast<double>(i) * 1000.25};
}

// v must already hold the kind of field i, since std::get throws std::bad_variant_access on the
// other one. Nothing is converted here.
void put_value(image_t& img, std::size_t i, const rtc_value& v) {
    if (LAYOUT[i].kind == U) {
        put_le(img, LAYOUT[i].offset, std::get<std::uint32_t>(v), 4);
    } else {
        // The bit pattern of the double is stored, not its numeric value, so signs and fractions
        // reach the image unchanged.
        put_le(img, LAYOUT[i].offset, std::bit_cast<std::uint64_t>(std::get<double>(v)), 8);
    }
}

// std::mt19937 yields the same sequence for a seed on every platform, so a failing seed can be run
// again. The whole image is filled, the tail included.
image_t pattern_image(unsigned seed) {
    std::mt19937 gen(seed);
    image_t img(RTC_MEM_SIZE);
    for (auto& b : img) b = static_cast<std::uint8_t>(gen() & 0xFF);
    return img;
}

// Needs an image of at least RTC_USED_SIZE bytes; a shorter one would be read past its end.
image_t head_of(const image_t& img) { return {img.begin(), img.begin() + RTC_USED_SIZE}; }

template <std::size_t N>
image_t as_vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

TEST(rtc_layout, FieldTableIsTheNodesLayout) {
    const auto& fields = rtc_fields();
    // Has to be an ASSERT: the loop below indexes LAYOUT by the size of fields, and a longer field
    // table would run past its end.
    ASSERT_EQ(std::size(LAYOUT), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(LAYOUT[i].name);
        EXPECT_EQ(fields[i].name, LAYOUT[i].name);
        EXPECT_EQ(fields[i].offset, LAYOUT[i].offset);
        EXPECT_EQ(fields[i].kind, LAYOUT[i].kind);
    }
    std::vector<std::size_t> doubles;
    for (const auto& f : fields) {
        if (f.kind == rtc_kind::f64) doubles.push_back(f.offset);
    }
    // A second, literal list of the f64 offsets, independent of LAYOUT, so that the same slip in
    // both tables would still be noticed.
    EXPECT_EQ(doubles, (std::vector<std::size_t>{80, 120, 128, 136, 160, 168, 184, 192}));
    // The last field is an f64, hence the 8: 192 + 8 = 200 bytes in use.
    EXPECT_EQ(fields.back().offset + 8, RTC_USED_SIZE);
}

// Each field alone in an otherwise zero image: it decodes from its own bytes
// and no other field sees them; set() writes it back to the same bytes.
TEST(rtc_layout, EachFieldDecodesAndEncodesAtItsOffset) {
    for (std::size_t i = 0; i < std::size(LAYOUT); ++i) {
        SCOPED_TRACE(LAYOUT[i].name);
        image_t img(RTC_MEM_SIZE, 0);
        put_value(img, i, sample_value(i));
        const auto rec = rtc_mem_decode::decode(img);
        ASSERT_TRUE(rec);
        for (std::size_t j = 0; j < std::size(LAYOUT); ++j) {
            const auto got = rec->get(LAYOUT[j].name);
            ASSERT_TRUE(got) << LAYOUT[j].name;
            if (j == i) {
                // Compares variants, so the kind must agree as well as the number.
                EXPECT_EQ(*got, sample_value(i));
            } else {
                // A field read from a wrong offset or with a wrong width would pick up bytes of
                // field i and no longer be zero.
                EXPECT_EQ(rtc_number(*got), 0.0) << LAYOUT[j].name;
                // Zero looks alike in both kinds, so the alternative held is checked too: 0 is the
                // u32, 1 the double.
                EXPECT_EQ(got->index(), LAYOUT[j].kind == U ? 0U : 1U) << LAYOUT[j].name;
            }
        }

        // The opposite direction: starting from a default record, one set() must give the same
        // used bytes as the image built by hand. This also requires every other field of a default
        // record to encode as zero.
        rtc_mem_decode fresh;
        fresh.set(LAYOUT[i].name, sample_value(i));
        EXPECT_EQ(as_vec(fresh.pack()), head_of(img));
    }
}

TEST(rtc_codec, ImagesEncodeBackToTheirBytes) {
    std::vector<image_t> images;
    for (unsigned seed = 1; seed <= 40; ++seed) images.push_back(pattern_image(seed));
    images.emplace_back(RTC_MEM_SIZE, 0x00);
    images.emplace_back(RTC_MEM_SIZE, 0xFF);  // every double a NaN with payload, every u32 at its maximum
    image_t odd(RTC_MEM_SIZE, 0x5A);
    // These four values are why the test compares bytes and not numbers. A NaN is unequal even to
    // itself, -0.0 equals 0.0, and a quieted NaN or a subnormal flushed to zero would lose bits
    // that the node sent.
    put_le(odd, 80, 0x7FF0000000000001ULL, 8);   // signalling NaN
    put_le(odd, 120, 0x8000000000000000ULL, 8);  // -0.0
    put_le(odd, 128, 0x0000000000000001ULL, 8);  // smallest subnormal
    put_le(odd, 136, 0xFFF0000000000000ULL, 8);  // -inf
    images.push_back(odd);

    for (std::size_t n = 0; n < images.size(); ++n) {
        SCOPED_TRACE(n);
        const image_t& img = images[n];
        const rtc_unpack_result r = rtc_mem_unpack(img);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(as_vec(r.rec->pack()), head_of(img));
        // pack() yields only the used bytes, while reply() must reproduce all 512, with the tail
        // taken from the decoded image.
        EXPECT_EQ(as_vec(r.rec->reply()), img);
        EXPECT_TRUE(rtc_pack_matches(*r.rec, img));
    }
}

TEST(rtc_codec, ReplyKeepsTheNodesTailAfterChanges) {
    const image_t img = pattern_image(7);
    auto rec = rtc_mem_decode::decode(img);
    ASSERT_TRUE(rec);
    rec->set("tgt.hrs", rtc_value{std::uint32_t{2}});
    rec->set("clck_adj", rtc_value{0.995});
    rec->set("last_time", rtc_value{1710378000.25});
    // An integer given to an f64 field; it must be stored as 31.0, which the expected bytes at
    // offset 192 confirm.
    rec->set("Dev_Tmp", 31LL);

    const auto reply = rec->reply();
    const auto head = rec->pack();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reply.begin()));
    EXPECT_TRUE(std::equal(img.begin() + RTC_USED_SIZE, img.end(), reply.begin() + RTC_USED_SIZE));
    EXPECT_TRUE(std::equal(img.begin() + RTC_USED_SIZE, img.end(), rec->tail().begin()));

    // Starts from the original bytes and patches just the four changed fields, so a set() that
    // disturbed any other field would fail the comparison too.
    image_t expect_head = head_of(img);
    put_le(expect_head, 56, 2, 4);
    put_le(expect_head, 136, std::bit_cast<std::uint64_t>(0.995), 8);
    put_le(expect_head, 120, std::bit_cast<std::uint64_t>(1710378000.25), 8);
    put_le(expect_head, 192, std::bit_cast<std::uint64_t>(31.0), 8);
    EXPECT_EQ(as_vec(head), expect_head);
}

TEST(rtc_codec, ReencodingCheckComparesTheUsedBytes) {
    const image_t img = pattern_image(3);
    const auto rec = rtc_mem_decode::decode(img);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rtc_pack_matches(*rec, img));
    EXPECT_TRUE(rtc_pack_matches(*rec, head_of(img)));  // the tail plays no part

    image_t other = img;
    // Offset 199 is the last byte compared and 0 the first, so these two flips pin both ends of
    // the range.
    other[199] ^= 0x01;  // last byte of Dev_Tmp
    EXPECT_FALSE(rtc_pack_matches(*rec, other));
    other = img;
    other[0] ^= 0x80;
    EXPECT_FALSE(rtc_pack_matches(*rec, other));
    other = img;
    other[RTC_MEM_SIZE - 1] ^= 0xFF;  // tail only
    EXPECT_TRUE(rtc_pack_matches(*rec, other));
    // One byte short of the used area must count as a mismatch, not be compared over the bytes
    // present.
    EXPECT_FALSE(rtc_pack_matches(*rec, image_t(img.begin(), img.begin() + 199)));
}

TEST(rtc_codec, LengthsOtherThanTheImageGiveNoRecord) {
    // RTC_USED_SIZE is in the list on purpose: 200 bytes are enough for rtc_pack_matches but not
    // for decoding, which needs the tail. 511 and 513 lie on either side of the accepted length.
    for (const std::size_t n : {std::size_t{0}, std::size_t{40}, std::size_t{199}, RTC_USED_SIZE,
                                std::size_t{511}, std::size_t{513}, std::size_t{552}}) {
        SCOPED_TRACE(n);
        const image_t img(n, 0x42);
        EXPECT_FALSE(rtc_mem_decode::decode(img));
        const rtc_unpack_result r = rtc_mem_unpack(img);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, "Retained memory of " + std::to_string(n) + " bytes, 512 expected");
        const std::string text(n, 'x');
        EXPECT_FALSE(rtc_mem_unpack(std::string_view(text)).ok());
    }
    // The counterpart of the loop: at exactly 512 bytes the string_view form succeeds, so the
    // refusals above come from the length.
    const std::string exact(RTC_MEM_SIZE, '\x01');
    EXPECT_TRUE(rtc_mem_unpack(std::string_view(exact)).ok());
}

TEST(rtc_access, NamesOutsideTheTableAreRefused) {
    const image_t img = pattern_image(11);
    auto rec = rtc_mem_decode::decode(img);
    ASSERT_TRUE(rec);
    // Near misses of real names: a bare group, other letter case, a trailing space, a surplus part
    // and an underscore for the dot. The lookup must match the full name exactly.
    for (const char* key : {"", "wifi", "Wifi.ok_cnt", "raw_time ", "tgt.hrs.x", "tgt_hrs", "ap_rssi"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(rec->get(key));
        // Caught by hand because the message is checked as well as the type.
        try {
            rec->set(key, rtc_value{1.0});
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid key ") + key);
        }
        EXPECT_THROW(rec->set(key, 1LL), std::invalid_argument);
    }
    // After two refused set() calls for each key the record still encodes to its original image,
    // tail included.
    EXPECT_EQ(as_vec(rec->reply()), img);
}

// What a field holds after set(): the value in the field's own kind, or an
// error for a value a u32 field cannot hold. Plain numbers of every type are
// taken as they are.
TEST(rtc_access, SetKeepsEachFieldInItsKind) {
    using arg = std::variant<int, long long, unsigned, double, rtc_value>;
    struct row {
        const char* key;
        arg value;
        std::optional<rtc_value> expect;  // none: std::out_of_range
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The u32 rows probe both ends of the range: -1 must not wrap to 4294967295, nor 4294967296 to
    // 0, and 1.5 must not be cut to 1. 3600000000 lies above the signed 32-bit maximum of
    // 2147483647, so a detour through int would spoil it.
    const row rows[] = {
        {"tgt.hrs", arg{0LL}, rtc_value{std::uint32_t{0}}},
        {"tgt.hrs", arg{4294967295LL}, rtc_value{std::uint32_t{4294967295u}}},
        {"tgt.hrs", arg{-1LL}, std::nullopt},
        {"tgt.hrs", arg{4294967296LL}, std::nullopt},
        {"tgt.hrs", arg{2}, rtc_value{std::uint32_t{2}}},
        {"tgt.hrs", arg{-2}, std::nullopt},
        {"tgt.usecs", arg{3600000000u}, rtc_value{std::uint32_t{3600000000u}}},
        {"tgt.usecs", arg{rtc_value{std::uint32_t{3600000000u}}}, rtc_value{std::uint32_t{3600000000u}}},
        {"def.hrs", arg{23.0}, rtc_value{std::uint32_t{23}}},
        {"def.hrs", arg{rtc_value{4294967295.0}}, rtc_value{std::uint32_t{4294967295u}}},
        {"def.hrs", arg{1.5}, std::nullopt},
        {"def.hrs", arg{-1.0}, std::nullopt},
        {"def.hrs", arg{4294967296.0}, std::nullopt},
        {"def.hrs", arg{inf}, std::nullopt},
        {"def.hrs", arg{std::nan("")}, std::nullopt},
        {"clck_adj", arg{0.995}, rtc_value{0.995}},
        {"clck_adj", arg{rtc_value{0.995}}, rtc_value{0.995}},
        {"clck_adj", arg{2LL}, rtc_value{2.0}},
        {"clck_adj", arg{-3}, rtc_value{-3.0}},
        {"clck_adj", arg{7u}, rtc_value{7.0}},
        {"clck_adj", arg{rtc_value{std::uint32_t{7}}}, rtc_value{7.0}},
        {"clck_adj", arg{-inf}, rtc_value{-inf}},
    };
    for (std::size_t n = 0; n < std::size(rows); ++n) {
        const row& r = rows[n];
        // Keys repeat across the rows, so the row number is needed to tell which one failed.
        SCOPED_TRACE(::testing::Message() << r.key << " row " << n);
        rtc_mem_decode rec;
        rec.set(r.key, 9u);  // a known value to keep on failure
        const auto before = rec.get(r.key);
        // std::visit passes the value on in its own type, so set() is called with an int, a long
        // long, an unsigned, a double or a whole rtc_value, just as a caller would.
        auto call = [&] { std::visit([&](const auto& v) { rec.set(r.key, v); }, r.value); };
        if (r.expect) {
            ASSERT_NO_THROW(call());
            EXPECT_EQ(rec.get(r.key), r.expect);
        } else {
            EXPECT_THROW(call(), std::out_of_range);
            // A refused value must leave the field as it was, here the 9 stored above.
            EXPECT_EQ(rec.get(r.key), before);
        }
    }
}

}  // namespace
}  // namespace tsn
