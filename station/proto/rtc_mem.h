// The node's retained memory: the 512 bytes a node keeps through its deep
// sleep and hands over at every upload. The first RTC_USED_SIZE bytes are a
// record of 42 little-endian fields packed back to back (rtc_fields()); the
// station reads and changes some of them (next sleep interval, clock factor,
// bookkeeping) and sends the record back. The other 312 bytes belong to the
// node alone and go back to it byte for byte.
//
// A field is named in code by its enumerator (rtc_f::tgt_hrs), so a
// misspelt field does not build; its text name ("tgt.hrs") lives in the
// field table only, for reports, dumps and command lines.
//
// Nothing here throws on bytes from the network: decoding a received image
// either yields a record or a text saying why not. Only set() throws, and
// only on a value that the caller's own code got wrong.
//
// Threads: each upload worker owns its record; a record is never shared.
// The field table is immutable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tsn {

inline constexpr std::size_t RTC_MEM_SIZE = 512;   // the image a node hands over
inline constexpr std::size_t RTC_USED_SIZE = 200;  // its record; the rest is the node's own

// The fields in record order, one enumerator per field: the field's name
// with "." written as "_".
enum class rtc_f : std::uint8_t {
    ip_pack_seq, sleep_hr_count,
    wifi_ok_cnt, wifi_ng_cnt, wifi_last_ok_seq, wifi_last_ng_seq,
    udp_ok_cnt, udp_ng_cnt, udp_last_ok_seq, udp_last_ng_seq,
    tcp_ok_cnt, tcp_ng_cnt, tcp_last_ok_seq, tcp_last_ng_seq,
    tgt_hrs, tgt_us_hr, tgt_usecs,
    def_hrs, def_us_hr, def_usecs,
    raw_time, no_comm_cnt, init_contct_done, final_sleep, init_fail,
    cur_hrs, cur_us_hr, cur_usecs,
    dummy, last_time, clck_adj0, clck_adj, prev_comm_fail, initial_us, use_init_us, tadj_init,
    time_adj, old_vdd3v3, run_state, pad_run_state, AP_RSSI, Dev_Tmp,
};

inline constexpr std::size_t RTC_FIELD_COUNT = static_cast<std::size_t>(rtc_f::Dev_Tmp) + 1;
static_assert(RTC_FIELD_COUNT == 42);

// Width and meaning of a field's bytes.
enum class rtc_kind : std::uint8_t {
    u32,  // unsigned 32-bit integer, 4 bytes
    f64,  // IEEE-754 double, 8 bytes
};

// One field of the record: its enumerator, its name as text, its byte
// offset in the record and its kind.
struct rtc_field {
    rtc_f id;
    std::string_view name;
    std::size_t offset;
    rtc_kind kind;
};

// The fields in record order (entry i is the field whose enumerator is i).
const std::array<rtc_field, RTC_FIELD_COUNT>& rtc_fields() noexcept;

// The table's entry of a field.
const rtc_field& rtc_field_of(rtc_f f) noexcept;

// The field's name as text ("tgt.hrs").
std::string_view rtc_name(rtc_f f) noexcept;

// The field a text names (a command line, a dump); none for a name that is
// not in the table.
std::optional<rtc_f> rtc_field_named(std::string_view name) noexcept;

// An interval triple: hours, microseconds per hour and further microseconds.
struct rtc_triple {
    rtc_f hrs, us_hr, usecs;
};
inline constexpr rtc_triple RTC_TGT{rtc_f::tgt_hrs, rtc_f::tgt_us_hr, rtc_f::tgt_usecs};  // next sleep
inline constexpr rtc_triple RTC_DEF{rtc_f::def_hrs, rtc_f::def_us_hr, rtc_f::def_usecs};  // default sleep
inline constexpr rtc_triple RTC_CUR{rtc_f::cur_hrs, rtc_f::cur_us_hr, rtc_f::cur_usecs};  // sleep just ended

// The counters a node keeps for one of its links.
struct rtc_link_counters {
    rtc_f ok_cnt, ng_cnt, last_ok_seq, last_ng_seq;
};
inline constexpr rtc_link_counters RTC_WIFI{rtc_f::wifi_ok_cnt, rtc_f::wifi_ng_cnt, rtc_f::wifi_last_ok_seq,
                                            rtc_f::wifi_last_ng_seq};
inline constexpr rtc_link_counters RTC_UDP{rtc_f::udp_ok_cnt, rtc_f::udp_ng_cnt, rtc_f::udp_last_ok_seq,
                                           rtc_f::udp_last_ng_seq};
inline constexpr rtc_link_counters RTC_TCP{rtc_f::tcp_ok_cnt, rtc_f::tcp_ng_cnt, rtc_f::tcp_last_ok_seq,
                                           rtc_f::tcp_last_ng_seq};

// A field's value: whole number for a u32 field, double for an f64 field.
using rtc_value = std::variant<std::uint32_t, double>;

// The value as a double (exact for every u32 value).
double rtc_number(const rtc_value& v) noexcept;

// The bytes the node keeps for itself, after the record.
inline constexpr std::size_t RTC_TAIL_SIZE = RTC_MEM_SIZE - RTC_USED_SIZE;

class rtc_mem_decode {
public:
    // A record with every field 0 and a zero tail.
    rtc_mem_decode() = default;

    // The record of a received retained-memory image of exactly RTC_MEM_SIZE
    // bytes, or none for any other length. The tail is kept for reply().
    // A double field keeps its exact bit pattern (NaN payloads included), so
    // that pack() gives back the bytes received.
    static std::optional<rtc_mem_decode> decode(std::span<const std::uint8_t> image) noexcept;
    static std::optional<rtc_mem_decode> decode(std::string_view image) noexcept;

    // The field's value, in the field's kind.
    rtc_value get(rtc_f f) const noexcept;

    // Replaces a field's value. Throws std::out_of_range for a value a u32
    // field cannot hold (negative, above 4294967295, not whole, not finite);
    // the field then keeps its value. A double field takes any value; a
    // whole number given to it is stored as a double. Plain numbers of any
    // type are taken as they are (never cut to a whole number first).
    void set(rtc_f f, const rtc_value& v);
    template <class N>
        requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
    void set(rtc_f f, N v) {
        if constexpr (std::is_floating_point_v<N>) {
            set_real(f, static_cast<double>(v));
        } else if constexpr (std::is_signed_v<N>) {
            set_whole(f, static_cast<long long>(v));
        } else {
            set_unsigned(f, static_cast<unsigned long long>(v));
        }
    }

    // The RTC_USED_SIZE bytes of the record, field by field.
    std::array<std::uint8_t, RTC_USED_SIZE> pack() const noexcept;

    // What the node gets back: pack() followed by the tail of the decoded
    // image, RTC_MEM_SIZE bytes in all.
    std::array<std::uint8_t, RTC_MEM_SIZE> reply() const noexcept;

    const std::array<std::uint8_t, RTC_TAIL_SIZE>& tail() const noexcept { return tail_; }

private:
    void set_real(rtc_f f, double v);
    void set_whole(rtc_f f, long long v);
    void set_unsigned(rtc_f f, unsigned long long v);

    // u32 fields hold their value, f64 fields the bit pattern of theirs.
    std::array<std::uint64_t, RTC_FIELD_COUNT> bits_{};
    std::array<std::uint8_t, RTC_TAIL_SIZE> tail_{};
};

// True when the record encodes to exactly the first RTC_USED_SIZE bytes of
// image (false for an image shorter than that).
bool rtc_pack_matches(const rtc_mem_decode& rec, std::span<const std::uint8_t> image) noexcept;

// A received image decoded for an upload: the record, or why there is none.
struct rtc_unpack_result {
    std::optional<rtc_mem_decode> rec;
    // Empty with a record. Otherwise "Pack/unpack" when the record does not
    // encode back to the bytes received, or a text naming a wrong length.
    std::string error;

    bool ok() const noexcept { return rec.has_value(); }
};

// Decodes a received image and checks that the fresh record encodes back to
// the bytes received.
rtc_unpack_result rtc_mem_unpack(std::span<const std::uint8_t> image);
rtc_unpack_result rtc_mem_unpack(std::string_view image);

}  // namespace tsn
