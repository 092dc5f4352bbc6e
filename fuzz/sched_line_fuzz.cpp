// schedule.conf text as its bytes, decoded and split into lines and items
// the way the schedule step reads the file (split_sched_line), each line's
// entries through the compiler (valid_sched) with and without sched30, and
// every compiled record through the evaluation (parse_sched_line) at times
// around both clock changes of a zone with daylight saving.
//
// Properties: the compiler never throws and a rejected line has a finding
// whose text can be made; a record has the shape its form promises (four
// numbers for a repeat, ascending distinct slots inside the period for
// definite times, minutes 0 and 30 only under sched30, no continuous mode
// under sched30); a line that compiles under sched30 also compiles without
// it; the evaluation gives a next wake-up after the current slot, and the
// current slot is the nearer of the two.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/messages.h"
#include "config/sched_parser.h"
#include "fuzz_check.h"

namespace {

using namespace tsn;

// Central Europe: +1 h, +2 h from the last Sunday of March to the last
// Sunday of October (a rule, so no zone database is needed).
const bool ZONE_SET = [] {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    return true;
}();

constexpr double TIMES[] = {
    1711846800.0,  // 2024-03-31 03:00 local, the first second of summer time
    1729990799.5,  // 2024-10-27 02:59:59.5 local, the last half second of summer time
    1706741999.0,  // 2024-01-31 23:59:59 local, end of a 31-day month
    1709247600.25, // 2024-03-01 00:00:00.25 local, after a leap February
};
constexpr std::int64_t OFFSETS[] = {0, 37, -40, 2 * 86400 + 1800};

std::int64_t period_length(sched_kind k) {
    switch (k) {
        case sched_kind::weekly: return 604800;
        case sched_kind::monthly: return 31 * 86400;
        case sched_kind::daily: break;
    }
    return 86400;
}

void check_record(const compiled_sched& rec, bool sched30) {
    const std::int64_t period = period_length(rec.sched_type);
    if (rec.sched_form == sched_shape::repeat) {
        FUZZ_CHECK(rec.sched_type != sched_kind::monthly);
        FUZZ_CHECK(rec.sched.size() == 4);
        FUZZ_CHECK(rec.period() == period);
        FUZZ_CHECK(rec.start() >= 0 && rec.start() < period);
        FUZZ_CHECK(rec.interval() > 0 && rec.count() > 0);
        if (sched30) FUZZ_CHECK(rec.start() % 1800 == 0 && rec.interval() % 1800 == 0);
        if (sched30) FUZZ_CHECK(!rec.cont_flag.load());
        if (rec.cont_flag.load()) FUZZ_CHECK(rec.cont_thrsh >= 0.0 && rec.cont_thrsh <= 5.0);
    } else {
        FUZZ_CHECK(!rec.sched.empty());
        for (std::size_t i = 0; i < rec.sched.size(); ++i) {
            FUZZ_CHECK(rec.sched[i] >= 0 && rec.sched[i] < period);
            if (i > 0) FUZZ_CHECK(rec.sched[i - 1] < rec.sched[i]);
            if (sched30) FUZZ_CHECK(rec.sched[i] % 1800 == 0);
        }
    }
    FUZZ_CHECK(!sched_text(rec).empty());

    for (const double t : TIMES) {
        for (const std::int64_t offset : OFFSETS) {
            const sched_pair p = parse_sched_line(rec, t, offset);
            FUZZ_CHECK(std::isfinite(p.now) && std::isfinite(p.next));
            FUZZ_CHECK(p.next > p.now);
            FUZZ_CHECK(std::fabs(t - p.now) <= std::fabs(t - p.next));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(ZONE_SET);
    std::string text = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    if (text.starts_with(UTF8BOM)) text.erase(0, UTF8BOM.size());
    for (const std::string& line : split_lines(text)) {
        const sched_line_items split_line = split_sched_line(line);
        if (split_line.items.empty()) {
            FUZZ_CHECK(split_line.text.empty() || split_line.text == UTF8BOM);
            continue;
        }
        FUZZ_CHECK(trim(split_line.text) == split_line.text);
        for (const std::string& item : split_line.items) FUZZ_CHECK(trim(item) == item);

        const std::span<const std::string> entries = std::span<const std::string>(split_line.items).subspan(1);
        bool accepted30 = false;
        for (const bool sched30 : {true, false}) {
            const sched_result r = valid_sched(entries, sched30);
            if (sched30) accepted30 = r.ok();
            if (!sched30 && accepted30) FUZZ_CHECK(r.ok());
            if (r.ok()) {
                check_record(*r.sched, sched30);
            } else {
                FUZZ_CHECK(!sched_message(default_texts(), r.finding).empty());
            }
        }
    }
    return 0;
}
