// A retained-memory image as a node hands it over, through the record codec
// (rtc_mem_unpack, the station's entry, and rtc_mem_decode).
//
// Properties: only 512 bytes decode, and every image of that length does;
// the record packs back to the bytes received, NaN payloads and the node's
// 312 tail bytes included (the station's reply to an unchanged record is
// the image itself); every field reads back what set() stores in it, and
// its name in the field table leads back to it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <variant>

#include "fuzz_check.h"
#include "proto/rtc_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tsn;
    const std::span<const std::uint8_t> in(data, size);
    const rtc_unpack_result r = rtc_mem_unpack(in);
    FUZZ_CHECK(r.ok() == (size == RTC_MEM_SIZE));
    FUZZ_CHECK(r.ok() == r.error.empty());
    if (!r.ok()) return 0;

    rtc_mem_decode rec = *r.rec;
    const auto reply = rec.reply();
    FUZZ_CHECK(std::equal(reply.begin(), reply.end(), data));
    FUZZ_CHECK(rtc_pack_matches(rec, in));

    // Each field gets its own value back; the bytes do not move. Then each
    // gets a value made from another field's bytes and reads it back.
    for (const rtc_field& f : rtc_fields()) {
        FUZZ_CHECK(rtc_field_named(f.name) == f.id);
        const rtc_value v = rec.get(f.id);
        FUZZ_CHECK(std::holds_alternative<double>(v) == (f.kind == rtc_kind::f64));
        rec.set(f.id, v);
    }
    const auto same = rec.reply();
    FUZZ_CHECK(std::equal(same.begin(), same.end(), data));

    const auto& fields = rtc_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const rtc_field& f = fields[i];
        const rtc_value other = rec.get(fields[(i + 1) % fields.size()].id);
        if (f.kind == rtc_kind::f64) {
            const double x = rtc_number(other);
            rec.set(f.id, x);
            FUZZ_CHECK(std::bit_cast<std::uint64_t>(std::get<double>(rec.get(f.id))) ==
                       std::bit_cast<std::uint64_t>(x));
        } else if (const auto* u = std::get_if<std::uint32_t>(&other)) {
            rec.set(f.id, *u);
            FUZZ_CHECK(std::get<std::uint32_t>(rec.get(f.id)) == *u);
        } else {
            // A real number fits a u32 field only when whole and in range;
            // otherwise the field keeps its value.
            const double x = std::get<double>(other);
            const std::uint32_t before = std::get<std::uint32_t>(rec.get(f.id));
            const bool fits = x >= 0.0 && x <= 4294967295.0 && std::trunc(x) == x;
            try {
                rec.set(f.id, x);
                FUZZ_CHECK(fits);
                FUZZ_CHECK(static_cast<double>(std::get<std::uint32_t>(rec.get(f.id))) == x);
            } catch (const std::out_of_range&) {
                FUZZ_CHECK(!fits);
                FUZZ_CHECK(std::get<std::uint32_t>(rec.get(f.id)) == before);
            }
        }
    }
    FUZZ_CHECK(std::equal(rec.tail().begin(), rec.tail().end(), data + RTC_USED_SIZE));
    const auto changed = rec.reply();
    const auto again = rtc_mem_decode::decode(std::span<const std::uint8_t>(changed));
    FUZZ_CHECK(again.has_value() && again->pack() == rec.pack());
    return 0;
}
