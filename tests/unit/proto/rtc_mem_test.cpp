// The retained-memory record: the layout of its 42 fields, decoding and
// encoding back, the node's own tail, the re-encoding check, lengths that
// are not an image, names as text, and access by field.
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

#include "proto/rtc_mem.h"

namespace tsn {
namespace {

using image_t = std::vector<std::uint8_t>;

// The record layout as the nodes lay it out.
struct layout_row {
    // The rows stand in the order of the record's own table, since the tests compare the two index
    // by index.
    rtc_f id;
    const char* name;
    std::size_t offset;
    rtc_kind kind;
};
constexpr rtc_kind U = rtc_kind::u32;
constexpr rtc_kind F = rtc_kind::f64;
// The record has no gaps: each offset is the one before plus 4 for a u32 or 8 for an f64. 34 u32
// and 8 f64 fields make 136 + 64 = 200 bytes, and every f64 lands on a multiple of 8. The text
// names have a dot where the enumerators have an underscore, as in wifi.ok_cnt and wifi_ok_cnt.
const layout_row LAYOUT[] = {
    {rtc_f::ip_pack_seq, "ip_pack_seq", 0, U},
    {rtc_f::sleep_hr_count, "sleep_hr_count", 4, U},
    {rtc_f::wifi_ok_cnt, "wifi.ok_cnt", 8, U},
    {rtc_f::wifi_ng_cnt, "wifi.ng_cnt", 12, U},
    {rtc_f::wifi_last_ok_seq, "wifi.last_ok_seq", 16, U},
    {rtc_f::wifi_last_ng_seq, "wifi.last_ng_seq", 20, U},
    {rtc_f::udp_ok_cnt, "udp.ok_cnt", 24, U},
    {rtc_f::udp_ng_cnt, "udp.ng_cnt", 28, U},
    {rtc_f::udp_last_ok_seq, "udp.last_ok_seq", 32, U},
    {rtc_f::udp_last_ng_seq, "udp.last_ng_seq", 36, U},
    {rtc_f::tcp_ok_cnt, "tcp.ok_cnt", 40, U},
    {rtc_f::tcp_ng_cnt, "tcp.ng_cnt", 44, U},
    {rtc_f::tcp_last_ok_seq, "tcp.last_ok_seq", 48, U},
    {rtc_f::tcp_last_ng_seq, "tcp.last_ng_seq", 52, U},
    {rtc_f::tgt_hrs, "tgt.hrs", 56, U},
    {rtc_f::tgt_us_hr, "tgt.us_hr", 60, U},
    {rtc_f::tgt_usecs, "tgt.usecs", 64, U},
    {rtc_f::def_hrs, "def.hrs", 68, U},
    {rtc_f::def_us_hr, "def.us_hr", 72, U},
    {rtc_f::def_usecs, "def.usecs", 76, U},
    {rtc_f::raw_time, "raw_time", 80, F},
    {rtc_f::no_comm_cnt, "no_comm_cnt", 88, U},
    {rtc_f::init_contct_done, "init_contct_done", 92, U},
    {rtc_f::final_sleep, "final_sleep", 96, U},
    {rtc_f::init_fail, "init_fail", 100, U},
    {rtc_f::cur_hrs, "cur.hrs", 104, U},
    {rtc_f::cur_us_hr, "cur.us_hr", 108, U},
    {rtc_f::cur_usecs, "cur.usecs", 112, U},
    {rtc_f::dummy, "dummy", 116, U},
    {rtc_f::last_time, "last_time", 120, F},
    {rtc_f::clck_adj0, "clck_adj0", 128, F},
    {rtc_f::clck_adj, "clck_adj", 136, F},
    {rtc_f::prev_comm_fail, "prev_comm_fail", 144, U},
    {rtc_f::initial_us, "initial_us", 148, U},
    {rtc_f::use_init_us, "use_init_us", 152, U},
    {rtc_f::tadj_init, "tadj_init", 156, U},
    {rtc_f::time_adj, "time_adj", 160, F},
    {rtc_f::old_vdd3v3, "old_vdd3v3", 168, F},
    {rtc_f::run_state, "run_state", 176, U},
    {rtc_f::pad_run_state, "pad_run_state", 180, U},
    {rtc_f::AP_RSSI, "AP_RSSI", 184, F},
    {rtc_f::Dev_Tmp, "Dev_Tmp", 192, F},
};

// Writes the low n bytes of v, lowest first, so v = 2 with n = 4 gives 02 00 00 00. The image must
// already reach at + n; nothing here grows it.
void put_le(image_t& img, std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) img[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// A distinct value per field, no byte of it zero.
rtc_value sample_value(std::size_t i) {
    // Adding 0x01010101 per index raises each byte by one: index 1 gives 0x12233445. With 42 rows
    // the lowest byte gets no higher than 0x44 + 41 = 0x6D, so nothing carries from one byte into
    // the next.
    if (LAYOUT[i].kind == U) return rtc_value{static_cast<std::uint32_t>(0x11223344u + 0x01010101u * i)};
    return rtc_value{-1234.5625 - static_cast<double>(i) * 1000.25};
}

// The value must hold the alternative that matches the row's kind, or std::get throws
// std::bad_variant_access. Doubles go in by their bit pattern, and bytes outside the field stay as
// they were.
void put_value(image_t& img, std::size_t i, const rtc_value& v) {
    if (LAYOUT[i].kind == U) {
        put_le(img, LAYOUT[i].offset, std::get<std::uint32_t>(v), 4);
    } else {
        put_le(img, LAYOUT[i].offset, std::bit_cast<std::uint64_t>(std::get<double>(v)), 8);
    }
}

// The standard fixes the output of mt19937 for a given seed, so a failing seed gives the same
// image on every run and platform.
image_t pattern_image(unsigned seed) {
    std::mt19937 gen(seed);
    image_t img(RTC_MEM_SIZE);
    for (auto& b : img) b = static_cast<std::uint8_t>(gen() & 0xFF);
    return img;
}

// The part of an image that the fields cover, which is what pack() returns. The image must have at
// least RTC_USED_SIZE bytes.
image_t head_of(const image_t& img) { return {img.begin(), img.begin() + RTC_USED_SIZE}; }

// Turns the fixed-size arrays of pack() and reply() into vectors, since an array and a vector have
// no common equality operator.
template <std::size_t N>
image_t as_vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

TEST(rtc_layout, FieldTableIsTheNodesLayout) {
    const auto& fields = rtc_fields();
    // This has to stop the test on a mismatch, because the loop below indexes LAYOUT by the size
    // of the other table.
    ASSERT_EQ(std::size(LAYOUT), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(LAYOUT[i].name);
        EXPECT_EQ(fields[i].id, LAYOUT[i].id);
        // The addresses are compared, so the lookup must return a reference into the table itself
        // and not an equal copy.
        EXPECT_EQ(&rtc_field_of(LAYOUT[i].id), &fields[i]);
        EXPECT_EQ(rtc_name(LAYOUT[i].id), LAYOUT[i].name);
        EXPECT_EQ(fields[i].name, LAYOUT[i].name);
        EXPECT_EQ(fields[i].offset, LAYOUT[i].offset);
        EXPECT_EQ(fields[i].kind, LAYOUT[i].kind);
    }
    std::vector<std::size_t> doubles;
    for (const auto& f : fields) {
        if (f.kind == rtc_kind::f64) doubles.push_back(f.offset);
    }
    EXPECT_EQ(doubles, (std::vector<std::size_t>{80, 120, 128, 136, 160, 168, 184, 192}));
    // The last field is the double at 192, so the used part ends at byte 200.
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
            const rtc_value got = rec->get(LAYOUT[j].id);
            if (j == i) {
                // Two variants are equal only if they hold the same alternative, so this checks
                // the kind as well as the number.
                EXPECT_EQ(got, sample_value(i));
            } else {
                EXPECT_EQ(rtc_number(got), 0.0) << LAYOUT[j].name;
                // A zero would look alike in both kinds once it is turned into a number, so the
                // alternative is checked apart: index 0 is the u32, index 1 the double.
                EXPECT_EQ(got.index(), LAYOUT[j].kind == U ? 0U : 1U) << LAYOUT[j].name;
            }
        }

        // The opposite direction, from a record that was never decoded: its other fields must pack
        // as zero bytes for the result to equal the head of the image.
        rtc_mem_decode fresh;
        fresh.set(LAYOUT[i].id, sample_value(i));
        EXPECT_EQ(as_vec(fresh.pack()), head_of(img));
    }
}

// Everything is compared as bytes. Comparing numbers would fail on a NaN that came through intact
// and would miss a lost sign on -0.0.
TEST(rtc_codec, ImagesEncodeBackToTheirBytes) {
    std::vector<image_t> images;
    for (unsigned seed = 1; seed <= 40; ++seed) images.push_back(pattern_image(seed));
    images.emplace_back(RTC_MEM_SIZE, 0x00);
    images.emplace_back(RTC_MEM_SIZE, 0xFF);  // every double a NaN with payload, every u32 at its maximum
    // The doubles placed here are ones that arithmetic can alter: an operation on the signalling
    // NaN may set its quiet bit, and a mode that flushes subnormals would turn the smallest one
    // into zero. They pass only if the codec moves bits.
    image_t odd(RTC_MEM_SIZE, 0x5A);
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
        // reply() gives the full 512 bytes, the packed fields followed by the tail taken from the
        // image, whereas pack() stops at byte 200.
        EXPECT_EQ(as_vec(r.rec->reply()), img);
        EXPECT_TRUE(rtc_pack_matches(*r.rec, img));
    }
}

TEST(rtc_codec, ReplyKeepsTheNodesTailAfterChanges) {
    const image_t img = pattern_image(7);
    auto rec = rtc_mem_decode::decode(img);
    ASSERT_TRUE(rec);
    rec->set(rtc_f::tgt_hrs, rtc_value{std::uint32_t{2}});
    rec->set(rtc_f::clck_adj, rtc_value{0.995});
    rec->set(rtc_f::last_time, rtc_value{1710378000.25});
    // An integer given to an f64 field is stored as a double, so the bytes expected at 192 are
    // those of 31.0.
    rec->set(rtc_f::Dev_Tmp, 31LL);

    const auto reply = rec->reply();
    const auto head = rec->pack();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reply.begin()));
    EXPECT_TRUE(std::equal(img.begin() + RTC_USED_SIZE, img.end(), reply.begin() + RTC_USED_SIZE));
    EXPECT_TRUE(std::equal(img.begin() + RTC_USED_SIZE, img.end(), rec->tail().begin()));

    // The expected head starts from the original image and is patched at four offsets only, so a
    // set() that spilled into a neighbouring field would show here.
    image_t expect_head = head_of(img);
    put_le(expect_head, 56, 2, 4);
    put_le(expect_head, 136, std::bit_cast<std::uint64_t>(0.995), 8);
    put_le(expect_head, 120, std::bit_cast<std::uint64_t>(1710378000.25), 8);
    put_le(expect_head, 192, std::bit_cast<std::uint64_t>(31.0), 8);
    EXPECT_EQ(as_vec(head), expect_head);
}

// The check packs the record again and compares that with the first 200 bytes of the image. One
// changed bit at either end of that range must be noticed, and a change beyond it must not.
TEST(rtc_codec, ReencodingCheckComparesTheUsedBytes) {
    const image_t img = pattern_image(3);
    const auto rec = rtc_mem_decode::decode(img);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rtc_pack_matches(*rec, img));
    EXPECT_TRUE(rtc_pack_matches(*rec, head_of(img)));  // the tail plays no part

    image_t other = img;
    other[199] ^= 0x01;  // last byte of Dev_Tmp
    EXPECT_FALSE(rtc_pack_matches(*rec, other));
    other = img;
    other[0] ^= 0x80;
    EXPECT_FALSE(rtc_pack_matches(*rec, other));
    other = img;
    other[RTC_MEM_SIZE - 1] ^= 0xFF;  // tail only
    EXPECT_TRUE(rtc_pack_matches(*rec, other));
    // All 199 bytes agree with the record, but an image shorter than the used part cannot match.
    EXPECT_FALSE(rtc_pack_matches(*rec, image_t(img.begin(), img.begin() + 199)));
}

TEST(rtc_codec, LengthsOtherThanTheImageGiveNoRecord) {
    // 200 bytes would hold every field and are still refused, because the tail is part of the
    // image. 511 and 513 are the nearest misses, and 552 is the image with 40 bytes more.
    for (const std::size_t n : {std::size_t{0}, std::size_t{40}, std::size_t{199}, RTC_USED_SIZE,
                                std::size_t{511}, std::size_t{513}, std::size_t{552}}) {
        SCOPED_TRACE(n);
        const image_t img(n, 0x42);
        EXPECT_FALSE(rtc_mem_decode::decode(img));
        const rtc_unpack_result r = rtc_mem_unpack(img);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, "Retained memory of " + std::to_string(n) + " bytes, 512 expected");
        // The text overload must apply the same length rule as the one for bytes.
        const std::string text(n, 'x');
        EXPECT_FALSE(rtc_mem_unpack(std::string_view(text)).ok());
    }
    const std::string exact(RTC_MEM_SIZE, '\x01');
    EXPECT_TRUE(rtc_mem_unpack(std::string_view(exact)).ok());
}

// Code names a field by its enumerator only: a text key does not build.
template <class Key>
concept field_key = requires(rtc_mem_decode& r, Key k) {
    r.get(k);
    r.set(k, 1.0);
};
static_assert(field_key<rtc_f>);
static_assert(!field_key<const char*>);
static_assert(!field_key<std::string_view>);
static_assert(!field_key<std::size_t>);

TEST(rtc_access, NamesOutsideTheTableAreRefused) {
    for (const layout_row& row : LAYOUT) EXPECT_EQ(rtc_field_named(row.name), row.id) << row.name;
    // Only an exact match counts. The keys try an empty name, a bare prefix, other letter case, a
    // trailing space, an extra part, and the enumerator's underscore in place of the dot.
    for (const char* key : {"", "wifi", "Wifi.ok_cnt", "raw_time ", "tgt.hrs.x", "tgt_hrs", "ap_rssi"}) {
        EXPECT_FALSE(rtc_field_named(key)) << key;
    }
}

// What a field holds after set(): the value in the field's own kind, or an
// error for a value a u32 field cannot hold. Plain numbers of every type are
// taken as they are.
TEST(rtc_access, SetKeepsEachFieldInItsKind) {
    using arg = std::variant<int, long long, unsigned, double, rtc_value>;
    struct row {
        rtc_f key;
        arg value;
        std::optional<rtc_value> expect;  // none: std::out_of_range
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The limits of a u32 field are 0 and 4294967295. One step outside is refused, not wrapped: -1
    // does not become 4294967295. A fraction is refused, not cut, so 1.5 does not become 1. An f64
    // field takes infinity, which a u32 field refuses.
    const row rows[] = {
        {rtc_f::tgt_hrs, arg{0LL}, rtc_value{std::uint32_t{0}}},
        {rtc_f::tgt_hrs, arg{4294967295LL}, rtc_value{std::uint32_t{4294967295u}}},
        {rtc_f::tgt_hrs, arg{-1LL}, std::nullopt},
        {rtc_f::tgt_hrs, arg{4294967296LL}, std::nullopt},
        {rtc_f::tgt_hrs, arg{2}, rtc_value{std::uint32_t{2}}},
        {rtc_f::tgt_hrs, arg{-2}, std::nullopt},
        {rtc_f::tgt_usecs, arg{3600000000u}, rtc_value{std::uint32_t{3600000000u}}},
        {rtc_f::tgt_usecs, arg{rtc_value{std::uint32_t{3600000000u}}}, rtc_value{std::uint32_t{3600000000u}}},
        {rtc_f::def_hrs, arg{23.0}, rtc_value{std::uint32_t{23}}},
        {rtc_f::def_hrs, arg{rtc_value{4294967295.0}}, rtc_value{std::uint32_t{4294967295u}}},
        {rtc_f::def_hrs, arg{1.5}, std::nullopt},
        {rtc_f::def_hrs, arg{-1.0}, std::nullopt},
        {rtc_f::def_hrs, arg{4294967296.0}, std::nullopt},
        {rtc_f::def_hrs, arg{inf}, std::nullopt},
        {rtc_f::def_hrs, arg{std::nan("")}, std::nullopt},
        {rtc_f::clck_adj, arg{0.995}, rtc_value{0.995}},
        {rtc_f::clck_adj, arg{rtc_value{0.995}}, rtc_value{0.995}},
        {rtc_f::clck_adj, arg{2LL}, rtc_value{2.0}},
        {rtc_f::clck_adj, arg{-3}, rtc_value{-3.0}},
        {rtc_f::clck_adj, arg{7u}, rtc_value{7.0}},
        {rtc_f::clck_adj, arg{rtc_value{std::uint32_t{7}}}, rtc_value{7.0}},
        {rtc_f::clck_adj, arg{-inf}, rtc_value{-inf}},
    };
    for (std::size_t n = 0; n < std::size(rows); ++n) {
        const row& r = rows[n];
        SCOPED_TRACE(::testing::Message() << rtc_name(r.key) << " row " << n);
        rtc_mem_decode rec;
        // In an f64 field this is held as 9.0. No row expects 9, so a set() that did nothing
        // cannot pass for one that worked.
        rec.set(r.key, 9u);  // a known value to keep on failure
        const auto before = rec.get(r.key);
        auto call = [&] { std::visit([&](const auto& v) { rec.set(r.key, v); }, r.value); };
        if (r.expect) {
            ASSERT_NO_THROW(call());
            EXPECT_EQ(rec.get(r.key), r.expect);
        } else {
            EXPECT_THROW(call(), std::out_of_range);
            // A refused value must leave the field as it was, so the range check has to come
            // before the store.
            EXPECT_EQ(rec.get(r.key), before);
        }
    }
}

// The text of a refused value names the value and the field.
TEST(rtc_access, RefusedValuesAreNamedInTheError) {
    rtc_mem_decode rec;
    // The parameter keeps the type of the argument, which matters because the text depends on it:
    // the double 4294967296.0 is printed with its .0 and the integer without.
    const auto what_of = [&](auto v) -> std::string {
        try {
            rec.set(rtc_f::def_hrs, v);
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        // Reached only when set() did not throw; the text then fails the comparison instead of
        // passing unseen. Exceptions of other types are not caught and fail the test.
        return "no error";
    };
    EXPECT_EQ(what_of(1.5), "Value 1.5 does not fit the field def.hrs");
    EXPECT_EQ(what_of(4294967296.0), "Value 4294967296.0 does not fit the field def.hrs");
    EXPECT_EQ(what_of(-1LL), "Value -1 does not fit the field def.hrs");
    EXPECT_EQ(what_of(4294967296ULL), "Value 4294967296 does not fit the field def.hrs");
}

}  // namespace
}  // namespace tsn
