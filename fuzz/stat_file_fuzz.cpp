// The bytes of private/stat_history, through the decoder the station runs
// at every load (decode_stat_file). Mutated bytes almost never keep a
// matching digest, so the input also goes in as a payload behind its own
// MD5, which takes it to the JSON decoding.
//
// Properties: the decoder gives a record, none or a std::exception, never
// anything else; a decoded record, encoded again, decodes to the same record
// (texts equal, numbers bit for bit, a NaN as a NaN) and encodes to the
// same bytes again.
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "config/conf_parser.h"
#include "fuzz_check.h"

namespace {

using namespace tsn;

bool same_number(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_record(const stat_record& a, const stat_record& b) {
    if (a.init_ts_str != b.init_ts_str || !same_number(a.init_ts_num, b.init_ts_num)) return false;
    if (a.last_ts_str != b.last_ts_str || !same_number(a.last_ts_num, b.last_ts_num)) return false;
    if (a.data.size() != b.data.size()) return false;
    for (auto i = a.data.begin(), j = b.data.begin(); i != a.data.end(); ++i, ++j) {
        const stat_node& x = i->second;
        const stat_node& y = j->second;
        if (i->first != j->first || x.id != y.id) return false;
        if (x.last_ts_str != y.last_ts_str || x.last_schd_str != y.last_schd_str || x.next_schd_str != y.next_schd_str) {
            return false;
        }
        if (!same_number(x.last_ts_num, y.last_ts_num) || !same_number(x.last_schd_num, y.last_schd_num) ||
            !same_number(x.last_vbat, y.last_vbat) || !same_number(x.next_schd_num, y.next_schd_num)) {
            return false;
        }
    }
    return true;
}

void check(std::string_view bytes) {
    std::optional<stat_record> rec;
    try {
        rec = decode_stat_file(bytes);
    } catch (const std::exception&) {
        return;  // an undecodable payload: the station reports it and starts afresh
    }
    if (!rec) return;
    const std::string encoded = encode_stat_file(*rec);
    const std::optional<stat_record> again = decode_stat_file(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_record(*rec, *again));
    FUZZ_CHECK(encode_stat_file(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    check(md5_bytes(bytes) + std::string(bytes));
    return 0;
}
