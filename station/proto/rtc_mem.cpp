// Codec of the node's retained-memory record: plain little-endian copies of
// each field at its offset, independent of the host's byte order.
#include "proto/rtc_mem.h"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "common/byte_view.h"
#include "common/num_format.h"

namespace tsn {
namespace {

using K = rtc_kind;
using F = rtc_f;

// Offsets are written out by hand, but the two static_asserts below hold them to the enumerator
// order and to a layout without gaps. A new or resized field therefore means changing its entry,
// every offset after it and RTC_USED_SIZE together, or the build stops.
constexpr std::array<rtc_field, RTC_FIELD_COUNT> FIELDS{{
    {F::ip_pack_seq, "ip_pack_seq", 0, K::u32},
    {F::sleep_hr_count, "sleep_hr_count", 4, K::u32},
    {F::wifi_ok_cnt, "wifi.ok_cnt", 8, K::u32},
    {F::wifi_ng_cnt, "wifi.ng_cnt", 12, K::u32},
    {F::wifi_last_ok_seq, "wifi.last_ok_seq", 16, K::u32},
    {F::wifi_last_ng_seq, "wifi.last_ng_seq", 20, K::u32},
    {F::udp_ok_cnt, "udp.ok_cnt", 24, K::u32},
    {F::udp_ng_cnt, "udp.ng_cnt", 28, K::u32},
    {F::udp_last_ok_seq, "udp.last_ok_seq", 32, K::u32},
    {F::udp_last_ng_seq, "udp.last_ng_seq", 36, K::u32},
    {F::tcp_ok_cnt, "tcp.ok_cnt", 40, K::u32},
    {F::tcp_ng_cnt, "tcp.ng_cnt", 44, K::u32},
    {F::tcp_last_ok_seq, "tcp.last_ok_seq", 48, K::u32},
    {F::tcp_last_ng_seq, "tcp.last_ng_seq", 52, K::u32},
    {F::tgt_hrs, "tgt.hrs", 56, K::u32},
    {F::tgt_us_hr, "tgt.us_hr", 60, K::u32},
    {F::tgt_usecs, "tgt.usecs", 64, K::u32},
    {F::def_hrs, "def.hrs", 68, K::u32},
    {F::def_us_hr, "def.us_hr", 72, K::u32},
    {F::def_usecs, "def.usecs", 76, K::u32},
    {F::raw_time, "raw_time", 80, K::f64},
    {F::no_comm_cnt, "no_comm_cnt", 88, K::u32},
    {F::init_contct_done, "init_contct_done", 92, K::u32},
    {F::final_sleep, "final_sleep", 96, K::u32},
    {F::init_fail, "init_fail", 100, K::u32},
    {F::cur_hrs, "cur.hrs", 104, K::u32},
    {F::cur_us_hr, "cur.us_hr", 108, K::u32},
    {F::cur_usecs, "cur.usecs", 112, K::u32},
    {F::dummy, "dummy", 116, K::u32},
    {F::last_time, "last_time", 120, K::f64},
    {F::clck_adj0, "clck_adj0", 128, K::f64},
    {F::clck_adj, "clck_adj", 136, K::f64},
    {F::prev_comm_fail, "prev_comm_fail", 144, K::u32},
    {F::initial_us, "initial_us", 148, K::u32},
    {F::use_init_us, "use_init_us", 152, K::u32},
    {F::tadj_init, "tadj_init", 156, K::u32},
    {F::time_adj, "time_adj", 160, K::f64},
    {F::old_vdd3v3, "old_vdd3v3", 168, K::f64},
    {F::run_state, "run_state", 176, K::u32},
    {F::pad_run_state, "pad_run_state", 180, K::u32},
    {F::AP_RSSI, "AP_RSSI", 184, K::f64},
    {F::Dev_Tmp, "Dev_Tmp", 192, K::f64},
}};

constexpr std::size_t width(rtc_kind k) { return k == K::u32 ? 4 : 8; }

// Entry i is the field whose enumerator is i, so an enumerator indexes the
// table directly.
constexpr bool indexed_by_enumerator() {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (static_cast<std::size_t>(FIELDS[i].id) != i) return false;
    }
    return true;
}
static_assert(indexed_by_enumerator());

// The fields lie back to back from offset 0, every double on a multiple of
// 8, and the last one ends where the record does.
constexpr bool packed_back_to_back() {
    // at is the offset where the next field has to start: raw_time at 80 is 8 bytes wide, so
    // no_comm_cnt must be at 88. After Dev_Tmp at 192 it reaches 200, the size of the record.
    std::size_t at = 0;
    for (const auto& f : FIELDS) {
        if (f.offset != at) return false;
        if (f.kind == K::f64 && f.offset % 8 != 0) return false;
        at += width(f.kind);
    }
    return at == RTC_USED_SIZE;
}
static_assert(packed_back_to_back());

constexpr std::size_t index_of(rtc_f f) noexcept { return static_cast<std::size_t>(f); }

// Goes from the highest byte down, shifting the earlier ones up: 10 27 00 00 (hex) gives 0x2710,
// or 10000. With n = 4 the upper half of the result stays zero, which the u32 fields rely on.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t b = n; b-- > 0;) v = (v << 8) | p[b];
    return v;
}

// The inverse of load_le: writes the low n bytes of v, lowest first, and ignores what lies above
// them.
void store_le(std::uint8_t* p, std::size_t n, std::uint64_t v) noexcept {
    for (std::size_t b = 0; b < n; ++b) {
        p[b] = static_cast<std::uint8_t>(v & 0xFFu);
        v >>= 8;
    }
}

// The setters call this before they touch bits_, which is how a refused value leaves the field as
// it was.
[[noreturn]] void out_of_range(rtc_f f, const std::string& value) {
    throw std::out_of_range("Value " + value + " does not fit the field " + std::string(rtc_name(f)));
}

}  // namespace

const std::array<rtc_field, RTC_FIELD_COUNT>& rtc_fields() noexcept { return FIELDS; }

const rtc_field& rtc_field_of(rtc_f f) noexcept { return FIELDS[index_of(f)]; }

std::string_view rtc_name(rtc_f f) noexcept { return FIELDS[index_of(f)].name; }

// A linear search for the exact text, dots and case included: "tgt.hrs" is found, "tgt_hrs" is
// not.
std::optional<rtc_f> rtc_field_named(std::string_view name) noexcept {
    for (const auto& f : FIELDS) {
        if (f.name == name) return f.id;
    }
    return std::nullopt;
}

// The variant has just these two alternatives, so std::get cannot throw out of this noexcept
// function.
double rtc_number(const rtc_value& v) noexcept {
    if (const auto* u = std::get_if<std::uint32_t>(&v)) return static_cast<double>(*u);
    return std::get<double>(v);
}

// Both kinds are loaded as raw bits; a double is not converted until get() asks for it. The length
// check comes first because the offsets below are read without any further bounds test.
std::optional<rtc_mem_decode> rtc_mem_decode::decode(std::span<const std::uint8_t> image) noexcept {
    if (image.size() != RTC_MEM_SIZE) return std::nullopt;
    rtc_mem_decode rec;
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        rec.bits_[i] = load_le(image.data() + FIELDS[i].offset, width(FIELDS[i].kind));
    }
    for (std::size_t i = 0; i < RTC_TAIL_SIZE; ++i) rec.tail_[i] = image[RTC_USED_SIZE + i];
    return rec;
}

std::optional<rtc_mem_decode> rtc_mem_decode::decode(std::string_view image) noexcept {
    return decode(as_bytes(image));
}

// The field's kind decides how its bits are read. Narrowing a u32 field loses nothing, as decode()
// and the setters never put more than 32 bits there.
rtc_value rtc_mem_decode::get(rtc_f f) const noexcept {
    const std::size_t i = index_of(f);
    if (FIELDS[i].kind == K::u32) return rtc_value{static_cast<std::uint32_t>(bits_[i])};
    return rtc_value{std::bit_cast<double>(bits_[i])};
}

// The alternative held by v picks the setter, and the setter then converts to the field's own
// kind. A double 3.0 can thus go into a u32 field, and an integer 3 into a double field.
void rtc_mem_decode::set(rtc_f f, const rtc_value& v) {
    if (const auto* u = std::get_if<std::uint32_t>(&v)) {
        set_unsigned(f, *u);
    } else {
        set_real(f, std::get<double>(v));
    }
}

// For a u32 field the value must be whole and in range before the cast, since converting an
// out-of-range double to an integer is undefined: 3.0 is stored as 3, while 3.5, -1.0 and infinity
// throw.
void rtc_mem_decode::set_real(rtc_f f, double v) {
    const std::size_t i = index_of(f);
    if (FIELDS[i].kind == K::f64) {
        bits_[i] = std::bit_cast<std::uint64_t>(v);
        return;
    }
    // The negated test also turns NaN away.
    if (!(v >= 0.0 && v <= 4294967295.0) || std::trunc(v) != v) out_of_range(f, real_text(v));
    bits_[i] = static_cast<std::uint64_t>(v);
}

// Negative numbers are dealt with here, because the cast to unsigned below would turn -1 into a
// huge positive value and the error text would then name the wrong number.
void rtc_mem_decode::set_whole(rtc_f f, long long v) {
    if (v < 0) {
        const std::size_t i = index_of(f);
        if (FIELDS[i].kind == K::u32) out_of_range(f, std::to_string(v));
        bits_[i] = std::bit_cast<std::uint64_t>(static_cast<double>(v));
        return;
    }
    set_unsigned(f, static_cast<unsigned long long>(v));
}

// Takes the whole range of unsigned long long, so the u32 limit is tested on the full value:
// 4294967296 throws instead of being cut to 0. In a double field, whole numbers above 2^53 may be
// rounded.
void rtc_mem_decode::set_unsigned(rtc_f f, unsigned long long v) {
    const std::size_t i = index_of(f);
    if (FIELDS[i].kind == K::f64) {
        bits_[i] = std::bit_cast<std::uint64_t>(static_cast<double>(v));
        return;
    }
    if (v > 4294967295ULL) out_of_range(f, std::to_string(v));
    bits_[i] = v;
}

// The fields cover the record without gaps, so each byte of out is written by exactly one field.
std::array<std::uint8_t, RTC_USED_SIZE> rtc_mem_decode::pack() const noexcept {
    std::array<std::uint8_t, RTC_USED_SIZE> out{};
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        store_le(out.data() + FIELDS[i].offset, width(FIELDS[i].kind), bits_[i]);
    }
    return out;
}

// Changes made through the setters show up in bytes 0 to 199 only; bytes 200 to 511 are the tail
// as decode() took it.
std::array<std::uint8_t, RTC_MEM_SIZE> rtc_mem_decode::reply() const noexcept {
    std::array<std::uint8_t, RTC_MEM_SIZE> out{};
    const auto head = pack();
    for (std::size_t i = 0; i < RTC_USED_SIZE; ++i) out[i] = head[i];
    for (std::size_t i = 0; i < RTC_TAIL_SIZE; ++i) out[RTC_USED_SIZE + i] = tail_[i];
    return out;
}

// Bytes of image after the record are not compared, so a whole 512-byte image can be passed. Once
// a field has been set to a new value, the record no longer matches the image it came from.
bool rtc_pack_matches(const rtc_mem_decode& rec, std::span<const std::uint8_t> image) noexcept {
    if (image.size() < RTC_USED_SIZE) return false;
    const auto head = rec.pack();
    for (std::size_t i = 0; i < RTC_USED_SIZE; ++i) {
        if (head[i] != image[i]) return false;
    }
    return true;
}

// The length is judged first, by decode(), and the round trip second; rec is filled only when both
// pass, so error and rec are never set together.
rtc_unpack_result rtc_mem_unpack(std::span<const std::uint8_t> image) {
    rtc_unpack_result r;
    auto rec = rtc_mem_decode::decode(image);
    if (!rec) {
        r.error = "Retained memory of " + std::to_string(image.size()) + " bytes, " +
                  std::to_string(RTC_MEM_SIZE) + " expected";
        return r;
    }
    // Since decode() keeps raw bits, NaN payloads cannot cause a mismatch. The comparison tests
    // the codec and its field table, not whether the node's values make sense.
    if (!rtc_pack_matches(*rec, image)) {
        r.error = "Pack/unpack";
        return r;
    }
    r.rec = std::move(rec);
    return r;
}

rtc_unpack_result rtc_mem_unpack(std::string_view image) { return rtc_mem_unpack(as_bytes(image)); }

}  // namespace tsn
