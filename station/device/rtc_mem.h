// The node's retained memory: the 512 bytes a node keeps through its deep
// sleep and hands over at every upload. The first RTC_USED_SIZE bytes are a
// record of 42 little-endian fields packed back to back (rtc_fields()); the
// station reads and changes some of them (next sleep interval, clock factor,
// bookkeeping) and sends the record back. The other 312 bytes belong to the
// node alone and go back to it byte for byte.
//
// Nothing here throws on bytes from the network: decoding a received image
// either yields a record or a text saying why not. Only set() throws, and
// only on a key or value that the station's own code got wrong.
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

#include "core/state.h"

namespace tsn {

// Width and meaning of a field's bytes.
enum class rtc_kind : std::uint8_t {
    u32,  // unsigned 32-bit integer, 4 bytes
    f64,  // IEEE-754 double, 8 bytes
};

// One field of the record: its name (the key of get and set), its byte
// offset in the record and its kind.
struct rtc_field {
    std::string_view name;
    std::size_t offset;
    rtc_kind kind;
};

inline constexpr std::size_t RTC_FIELD_COUNT = 42;

// The fields in record order.
const std::array<rtc_field, RTC_FIELD_COUNT>& rtc_fields() noexcept;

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

    // The field's value; none for a key that is not a field name.
    std::optional<rtc_value> get(std::string_view key) const noexcept;

    // Replaces a field's value. Throws std::invalid_argument "Invalid key
    // <key>" for a key that is not a field name, and std::out_of_range for a
    // value a u32 field cannot hold (negative, above 4294967295, not whole,
    // not finite); the field then keeps its value. A double field takes any
    // value; a whole number given to it is stored as a double. Plain numbers
    // of any type are taken as they are (never cut to a whole number first).
    void set(std::string_view key, const rtc_value& v);
    template <class N>
        requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
    void set(std::string_view key, N v) {
        if constexpr (std::is_floating_point_v<N>) {
            set_real(key, static_cast<double>(v));
        } else if constexpr (std::is_signed_v<N>) {
            set_whole(key, static_cast<long long>(v));
        } else {
            set_unsigned(key, static_cast<unsigned long long>(v));
        }
    }

    // The RTC_USED_SIZE bytes of the record, field by field.
    std::array<std::uint8_t, RTC_USED_SIZE> pack() const noexcept;

    // What the node gets back: pack() followed by the tail of the decoded
    // image, RTC_MEM_SIZE bytes in all.
    std::array<std::uint8_t, RTC_MEM_SIZE> reply() const noexcept;

    const std::array<std::uint8_t, RTC_TAIL_SIZE>& tail() const noexcept { return tail_; }

private:
    void set_real(std::string_view key, double v);
    void set_whole(std::string_view key, long long v);
    void set_unsigned(std::string_view key, unsigned long long v);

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
