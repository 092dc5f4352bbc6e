// A retained-memory image as a node hands it over, through the record codec
// (rtc_mem_unpack, the station's entry, and rtc_mem_decode).
//
// Properties: only 512 bytes decode, and every image of that length does;
// the record packs back to the bytes received, NaN payloads and the node's
// 312 tail bytes included (the station's reply to an unchanged record is
// the image itself); every field reads back what set() stores in it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <variant>

#include "device/rtc_mem.h"
#include "fuzz_check.h"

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
        const auto v = rec.get(f.name);
        FUZZ_CHECK(v.has_value());
        FUZZ_CHECK(std::holds_alternative<double>(*v) == (f.kind == rtc_kind::f64));
        rec.set(f.name, *v);
    }
    const auto same = rec.reply();
    FUZZ_CHECK(std::equal(same.begin(), same.end(), data));

    const auto& fields = rtc_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const rtc_field& f = fields[i];
        const auto other = rec.get(fields[(i + 1) % fields.size()].name);
        if (f.kind == rtc_kind::f64) {
            const double x = rtc_number(*other);
            rec.set(f.name, x);
            FUZZ_CHECK(std::bit_cast<std::uint64_t>(std::get<double>(*rec.get(f.name))) ==
                       std::bit_cast<std::uint64_t>(x));
        } else if (const auto* u = std::get_if<std::uint32_t>(&*other)) {
            rec.set(f.name, *u);
            FUZZ_CHECK(std::get<std::uint32_t>(*rec.get(f.name)) == *u);
        } else {
            // A real number fits a u32 field only when whole and in range;
            // otherwise the field keeps its value.
            const double x = std::get<double>(*other);
            const std::uint32_t before = std::get<std::uint32_t>(*rec.get(f.name));
            const bool fits = x >= 0.0 && x <= 4294967295.0 && std::trunc(x) == x;
            try {
                rec.set(f.name, x);
                FUZZ_CHECK(fits);
                FUZZ_CHECK(static_cast<double>(std::get<std::uint32_t>(*rec.get(f.name))) == x);
            } catch (const std::out_of_range&) {
                FUZZ_CHECK(!fits);
                FUZZ_CHECK(std::get<std::uint32_t>(*rec.get(f.name)) == before);
            }
        }
    }
    FUZZ_CHECK(std::equal(rec.tail().begin(), rec.tail().end(), data + RTC_USED_SIZE));
    const auto changed = rec.reply();
    const auto again = rtc_mem_decode::decode(std::span<const std::uint8_t>(changed));
    FUZZ_CHECK(again.has_value() && again->pack() == rec.pack());
    return 0;
}
