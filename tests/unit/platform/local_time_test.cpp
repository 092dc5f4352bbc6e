// The local calendar through the local-time seam, in time zones the test
// sets: the fields of known times, with and without daylight saving; every
// time of a year back from its fields; fields out of range carried over.
// The same source runs on POSIX and, cross-built, on Windows (whose C
// runtime reads zones of the form "EST5EDT" from TZ).
#include "platform/local_time.h"

#include "time_zone.h"
#include "under_wine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tsn::platform {
namespace {

// Sets the process time zone (the TZ text as it is, on both systems) for
// the life of the guard.
class zone_guard {
public:
    explicit zone_guard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        testing::detail::put_tz(zone);
    }
    ~zone_guard() { testing::detail::put_tz(old_ ? old_->c_str() : nullptr); }
    zone_guard(const zone_guard&) = delete;
    zone_guard& operator=(const zone_guard&) = delete;

private:
    std::optional<std::string> old_;
};

std::string fields_text(const std::tm& f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d dst=%d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                  f.tm_hour, f.tm_min, f.tm_sec, f.tm_isdst > 0 ? 1 : 0);
    return buf;
}

TEST(local_time, fields_of_known_times) {
    const struct {
        const char* zone;
        std::time_t t;
        const char* fields;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00 dst=0"},
        {"UTC0", 951782400, "2000-02-29 00:00:00 dst=0"},
        {"EST5EDT", 1610730000, "2021-01-15 12:00:00 dst=0"},  // 17:00 UTC, standard time
    };
    for (const auto& c : cases) {
        const zone_guard z(c.zone);
        const std::optional<std::tm> f = local_calendar(c.t);
        ASSERT_TRUE(f) << c.zone << " " << c.t;
        EXPECT_EQ(fields_text(*f), c.fields) << c.zone << " " << c.t;
    }
}

TEST(local_time, daylight_saving_applies_in_summer) {
    if (under_wine()) GTEST_SKIP() << "wine's C runtime applies no daylight saving to a zone from TZ";
    const zone_guard z("EST5EDT");
    const std::optional<std::tm> f = local_calendar(1625155200);  // 16:00 UTC
    ASSERT_TRUE(f);
    EXPECT_EQ(fields_text(*f), "2021-07-01 12:00:00 dst=1");
    std::tm midnight{};
    midnight.tm_year = 121;
    midnight.tm_mon = 6;
    midnight.tm_mday = 1;
    midnight.tm_isdst = -1;  // the system decides
    EXPECT_EQ(time_of_local(midnight), std::time_t{1625112000});  // 04:00 UTC
}

// Every 3 h 17 min through a year, across both changes of daylight saving:
// the fields of a time lead back to that time.
TEST(local_time, a_time_comes_back_from_its_fields) {
    const zone_guard z("EST5EDT");
    const std::time_t start = 1609459200;  // 2021-01-01 00:00 UTC
    for (std::time_t t = start; t < start + 366 * 86400; t += 3 * 3600 + 17 * 60) {
        const std::optional<std::tm> f = local_calendar(t);
        ASSERT_TRUE(f) << t;
        EXPECT_EQ(time_of_local(*f), t) << fields_text(*f);
    }
}

TEST(local_time, fields_out_of_range_carry_over) {
    const zone_guard z("EST5EDT");
    std::tm f{};
    f.tm_year = 121;  // 2021
    f.tm_mon = 0;
    f.tm_mday = 32;  // January 32nd: February 1st
    f.tm_isdst = -1;
    EXPECT_EQ(time_of_local(f), std::time_t{1612155600});  // 2021-02-01 00:00 EST
    f.tm_mon = 12;  // the 32nd of the 13th month: 2022-02-01
    f.tm_mday = 32;
    EXPECT_EQ(time_of_local(f), std::time_t{1643691600});
    f.tm_mon = 1;  // February 29th of 2021: March 1st
    f.tm_mday = 29;
    f.tm_hour = 25;  // and an hour past its end: March 2nd, 01:00
    EXPECT_EQ(time_of_local(f), std::time_t{1614664800});
}

}  // namespace
}  // namespace tsn::platform
