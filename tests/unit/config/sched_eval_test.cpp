// Schedule evaluation (parse_sched_line) in fixed time zones, and the
// per-node lookups of a compiled set.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/time_text.h"
#include "config/sched_parser.h"
#include "time_zone.h"

namespace {

using tsn::testing::zone_guard;

// "YYYY-MM-DD HH:MM:SS" local time, seconds since the epoch. The tests avoid
// local times that a clock change makes ambiguous.
double at(const char* text) {
    std::tm parts{};
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                    &parts.tm_min, &parts.tm_sec) != 6) {
        ADD_FAILURE() << "bad time text " << text;
        return 0;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts));
}

std::string show(double t) { return tsn::local_time_text(t, "%Y-%m-%d %H:%M:%S"); }

tsn::compiled_sched compile(std::string_view line, bool sched30 = true) {
    std::vector<std::string> items;
    for (const auto item : tsn::split(line, ',')) items.emplace_back(tsn::trim(item));
    const auto r = tsn::valid_sched(items, sched30);
    EXPECT_TRUE(r.ok()) << line;
    return r.ok() ? *r.sched : tsn::compiled_sched{};
}

struct eval_case {
    const char* line;  // from the type on
    const char* t;
    std::int64_t offset;
    const char* now;
    const char* next;
};

void check(const eval_case& c, bool sched30 = true) {
    const auto p = tsn::parse_sched_line(compile(c.line, sched30), at(c.t), c.offset);
    EXPECT_EQ(show(p.now) + " / " + show(p.next), std::string(c.now) + " / " + c.next)
        << c.line << " at " << c.t << " offset " << c.offset;
}

// 2024-06-12 is a Wednesday; June has 30 days.
const eval_case PLAIN_CASES[] = {
    // Repeat form: the nearer slot, the later one on a tie.
    {"daily, 00:00, +00:30*?", "2024-06-12 10:14:00", 0, "2024-06-12 10:00:00", "2024-06-12 10:30:00"},
    {"daily, 00:00, +00:30*?", "2024-06-12 10:15:00", 0, "2024-06-12 10:30:00", "2024-06-12 11:00:00"},
    {"daily, 07:30, +02:00*3", "2024-06-12 20:00:00", 0, "2024-06-12 13:30:00", "2024-06-13 07:30:00"},
    {"daily, 07:30, +02:00*3", "2024-06-12 06:00:00", 0, "2024-06-12 07:30:00", "2024-06-12 09:30:00"},
    {"daily, 00:00, +05:00*?", "2024-06-12 19:59:00", 0, "2024-06-12 20:00:00", "2024-06-13 00:00:00"},
    {"daily, 00:00, +05:00*?", "2024-06-12 20:01:00", 0, "2024-06-12 20:00:00", "2024-06-13 00:00:00"},
    {"daily, 00:00, +05:00*?", "2024-06-12 20:00:00", 0, "2024-06-12 20:00:00", "2024-06-13 00:00:00"},
    {"daily, 00:00, +05:00*?", "2024-06-12 22:00:00", 0, "2024-06-13 00:00:00", "2024-06-13 05:00:00"},
    // One slot a day: the period holds no second slot.
    {"daily, 23:00, +02:00*?", "2024-06-12 12:00:00", 0, "2024-06-12 23:00:00", "2024-06-13 23:00:00"},
    {"daily, 23:00, +02:00*?", "2024-06-12 10:00:00", 0, "2024-06-11 23:00:00", "2024-06-12 23:00:00"},
    // Offsets shift every slot.
    {"daily, 00:00, +00:30*?", "2024-06-12 10:00:05", 10, "2024-06-12 10:00:10", "2024-06-12 10:30:10"},
    {"daily, 00:00, +00:30*?", "2024-06-12 23:59:55", -10, "2024-06-12 23:59:50", "2024-06-13 00:29:50"},
    {"daily, 00:00, +00:30*?", "2024-06-12 00:00:05", 20, "2024-06-12 00:00:20", "2024-06-12 00:30:20"},
    {"daily, 00:00, +00:30*?", "2024-06-12 10:00:05", 86400 + 600, "2024-06-12 10:10:00", "2024-06-12 10:40:00"},
    // Weekly repeat.
    {"weekly, mon 06:00, +02 00:00*?", "2024-06-12 17:00:00", 0, "2024-06-12 06:00:00", "2024-06-13 06:00:00"},
    {"weekly, mon 06:00, +02 00:00*?", "2024-06-12 18:00:00", 0, "2024-06-13 06:00:00", "2024-06-14 06:00:00"},
    {"weekly, mon 06:00, +02 00:00*?", "2024-06-17 01:00:00", 0, "2024-06-17 06:00:00", "2024-06-18 06:00:00"},
    {"weekly, sat 12:00, +02 00:00*1", "2024-06-16 18:00:00", 0, "2024-06-16 12:00:00", "2024-06-22 12:00:00"},
    // Definite daily: the earlier slot on a tie.
    {"daily, 06:30, 18:00", "2024-06-12 12:14:00", 0, "2024-06-12 06:30:00", "2024-06-12 18:00:00"},
    {"daily, 06:30, 18:00", "2024-06-12 12:15:00", 0, "2024-06-12 06:30:00", "2024-06-12 18:00:00"},
    {"daily, 06:30, 18:00", "2024-06-12 12:16:00", 0, "2024-06-12 18:00:00", "2024-06-13 06:30:00"},
    {"daily, 06:30, 18:00", "2024-06-12 00:10:00", 0, "2024-06-11 18:00:00", "2024-06-12 06:30:00"},
    {"daily, 06:30, 18:00", "2024-06-12 01:00:00", 0, "2024-06-12 06:30:00", "2024-06-12 18:00:00"},
    {"daily, 06:30, 18:00", "2024-06-12 23:00:00", 0, "2024-06-12 18:00:00", "2024-06-13 06:30:00"},
    {"daily, 06:30, 18:00", "2024-06-12 00:05:00", 3600, "2024-06-11 19:00:00", "2024-06-12 07:30:00"},
    // Definite weekly.
    {"weekly, tue 08:00,", "2024-06-13 10:00:00", 0, "2024-06-11 08:00:00", "2024-06-18 08:00:00"},
    {"weekly, tue 08:00,", "2024-06-16 20:00:00", 0, "2024-06-18 08:00:00", "2024-06-25 08:00:00"},
    {"weekly, sun 23:30, mon 00:00,", "2024-06-17 00:20:00", 0, "2024-06-17 00:00:00", "2024-06-23 23:30:00"},
    {"weekly, sun 23:30, mon 00:00,", "2024-06-16 23:40:00", 0, "2024-06-16 23:30:00", "2024-06-17 00:00:00"},
    // Definite monthly.
    {"monthly, 1 06:00, 15 06:00", "2024-06-28 12:00:00", 0, "2024-07-01 06:00:00", "2024-07-15 06:00:00"},
    {"monthly, 1 06:00, 15 06:00", "2024-06-03 12:00:00", 0, "2024-06-01 06:00:00", "2024-06-15 06:00:00"},
    {"monthly, 1 06:00, 15 06:00", "2024-12-25 00:00:00", 0, "2025-01-01 06:00:00", "2025-01-15 06:00:00"},
    {"monthly, 20 00:00, 25 00:00", "2024-06-02 00:00:00", 0, "2024-05-25 00:00:00", "2024-06-20 00:00:00"},
    {"monthly, 20 00:00, 25 00:00", "2024-06-27 00:00:00", 0, "2024-06-25 00:00:00", "2024-07-20 00:00:00"},
    // Days that a neighbouring month lacks are skipped there: the slot
    // before or after is taken from the nearest month that has the day.
    {"monthly, 31 12:00,", "2024-04-10 00:00:00", 0, "2024-03-31 12:00:00", "2024-05-31 12:00:00"},
    {"monthly, 31 12:00,", "2024-04-30 20:00:00", 0, "2024-03-31 12:00:00", "2024-05-31 12:00:00"},
    {"monthly, 31 12:00,", "2024-07-31 18:00:00", 0, "2024-07-31 12:00:00", "2024-08-31 12:00:00"},
    {"monthly, 31 12:00,", "2024-08-31 20:00:00", 0, "2024-08-31 12:00:00", "2024-10-31 12:00:00"},
    {"monthly, 31 12:00,", "2023-02-10 00:00:00", 0, "2023-01-31 12:00:00", "2023-03-31 12:00:00"},
    {"monthly, 31 12:00,", "2023-03-10 00:00:00", 0, "2023-03-31 12:00:00", "2023-05-31 12:00:00"},
    {"monthly, 30 12:00,", "2024-02-20 00:00:00", 0, "2024-01-30 12:00:00", "2024-03-30 12:00:00"},
    {"monthly, 29 06:00, 31 06:00", "2023-01-31 07:00:00", 0, "2023-01-31 06:00:00", "2023-03-29 06:00:00"},
    {"monthly, 29 06:00, 31 06:00", "2024-01-31 07:00:00", 0, "2024-01-31 06:00:00", "2024-02-29 06:00:00"},
    {"monthly, 30 06:00,", "2023-01-30 07:00:00", 0, "2023-01-30 06:00:00", "2023-03-30 06:00:00"},
};

TEST(ParseSchedLine, ExamplesInZonesWithoutClockChange) {
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        const zone_guard z(zone);
        for (const auto& c : PLAIN_CASES) check(c);
    }
}

// 2024-03-31 02:00 CET becomes 03:00 CEST; 2024-10-27 03:00 CEST becomes
// 02:00 CET. Slots are seconds after the local midnight that begins the
// period, so on such a day the later slots move by the change.
TEST(ParseSchedLine, ExamplesAcrossClockChangesInBerlin) {
    const zone_guard z("Europe/Berlin");
    if (!z.set()) GTEST_SKIP() << tsn::testing::NO_DST_ZONES_HERE;
    const eval_case cases[] = {
        {"daily, 00:00, +01:00*?", "2024-03-31 10:10:00", 0, "2024-03-31 10:00:00", "2024-03-31 11:00:00"},
        {"daily, 00:00, +00:30*?", "2024-03-31 23:50:00", 0, "2024-04-01 00:00:00", "2024-04-01 00:30:00"},
        {"daily, 00:00, +00:30*?", "2024-04-01 00:00:30", 0, "2024-04-01 00:00:00", "2024-04-01 00:30:00"},
        {"daily, 06:30, 18:00", "2024-03-30 20:00:00", 0, "2024-03-30 18:00:00", "2024-03-31 07:30:00"},
        {"daily, 06:30, 18:00", "2024-03-31 12:00:00", 0, "2024-03-31 07:30:00", "2024-03-31 19:00:00"},
        {"daily, 06:30, 18:00", "2024-04-01 05:00:00", 0, "2024-04-01 06:30:00", "2024-04-01 18:00:00"},
        {"daily, 06:30, 18:00", "2024-10-27 10:00:00", 0, "2024-10-27 05:30:00", "2024-10-27 17:00:00"},
        // The 25-hour day: a time past the end of the day's period still
        // finds the slots of the next period around it.
        {"daily, 00:00, +00:30*?", "2024-10-27 23:40:00", 0, "2024-10-27 23:30:00", "2024-10-28 00:00:00"},
        {"daily, 00:00, +00:30*?", "2024-10-28 00:00:10", 0, "2024-10-28 00:00:00", "2024-10-28 00:30:00"},
        // A week is counted in whole days back from the day of the time, so
        // the next week's slot seen from before the change lies an hour
        // later on the local clock.
        {"weekly, tue 08:00,", "2024-03-28 10:00:00", 0, "2024-03-26 08:00:00", "2024-04-02 09:00:00"},
        {"weekly, tue 08:00,", "2024-04-02 07:00:00", 0, "2024-04-02 08:00:00", "2024-04-09 08:00:00"},
        {"monthly, 1 06:00, 15 06:00", "2024-03-28 12:00:00", 0, "2024-04-01 06:00:00", "2024-04-15 06:00:00"},
        // March is an hour short here, so its 31st at 23:30 is no slot:
        // the slot before April is the one of 31 January.
        {"monthly, 31 23:30,", "2024-04-01 00:00:00", 0, "2024-01-31 23:30:00", "2024-05-31 23:30:00"},
        {"monthly, 31 23:30,", "2024-10-31 20:00:00", 0, "2024-10-31 22:30:00", "2024-12-31 23:30:00"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseSchedLine, DefaultOffsetAddsToTheOffset) {
    const zone_guard z("UTC");
    const auto rec = compile("daily, 00:00, +00:30*?");
    const double t = at("2024-06-12 10:00:05");
    EXPECT_EQ(tsn::parse_sched_line(rec, t, 4, 6), tsn::parse_sched_line(rec, t, 10));
    EXPECT_EQ(show(tsn::parse_sched_line(rec, t, 4, 6).now), "2024-06-12 10:00:10");
}

TEST(ParseSchedLine, RecordsTheCompilerCannotMakeAreRefused) {
    const zone_guard z("UTC");
    tsn::compiled_sched empty;
    EXPECT_THROW(tsn::parse_sched_line(empty, 0, 0), std::invalid_argument);
    tsn::compiled_sched still;
    still.sched_form = tsn::sched_shape::repeat;
    still.sched = {0, 0, 3, 86400};
    EXPECT_THROW(tsn::parse_sched_line(still, 0, 0), std::invalid_argument);
    EXPECT_THROW(tsn::parse_sched_line(compile("daily, 06:00,"), std::nan(""), 0), std::invalid_argument);
}

// Times beyond what the calendar (or a time_t) holds are refused before any
// conversion, both when shown and when a schedule is evaluated at them.
TEST(ParseSchedLine, TimesOutsideTheCalendarAreRefused) {
    const zone_guard z("UTC");
    const double inf = std::numeric_limits<double>::infinity();
    for (const double t : {9223372036854775808.0, -9223372036854775808.0 * 2, 1e300, -1e300, inf, -inf, 1e18}) {
        EXPECT_THROW(tsn::parse_sched_line(compile("daily, 06:00,"), t, 0), std::invalid_argument) << t;
        EXPECT_THROW(show(t), std::domain_error) << t;
    }
    EXPECT_EQ(tsn::whole_seconds(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(tsn::whole_seconds(9223372036854775807.0), std::nullopt);  // rounds up to 2^63
    EXPECT_EQ(tsn::whole_seconds(-0.5), -1);
    EXPECT_EQ(show(0), "1970-01-01 00:00:00");
}

// Over four years in steps that fall on every time of day: next follows
// now, now is the nearer of the two, and evaluating at now or at next gives
// that slot back (so a node woken at next is counted for next).
TEST(ParseSchedLine, SlotsAreConsistentOverYears) {
    const zone_guard z("Asia/Tokyo");
    const char* lines[] = {
        "daily, 00:00, +00:30*?",   "daily, 07:30, +02:00*3",      "weekly, wed 12:00, +03 00:00*?",
        "daily, 06:30, 18:00",      "weekly, tue 08:00, sun 23:30", "monthly, 1 06:00, 15 06:00",
        "monthly, 31 12:00,",       "monthly, 29 00:00, 30 23:30",
    };
    const double begin = at("2023-01-01 00:00:00");
    const double end = at("2027-01-01 00:00:00");
    for (const char* line : lines) {
        const auto rec = compile(line);
        int failures = 0;
        for (double t = begin; t < end && failures < 3; t += 5821.5) {
            const auto p = tsn::parse_sched_line(rec, t, 20);
            const bool ok = p.now < p.next && (t <= p.now || t - p.now <= p.next - t) &&
                            tsn::parse_sched_line(rec, p.now, 20) == p &&
                            tsn::parse_sched_line(rec, p.next, 20).now == p.next;
            if (!ok) {
                ++failures;
                ADD_FAILURE() << line << " at " << show(t) << ": " << show(p.now) << " / " << show(p.next);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Lookups of a compiled set.

tsn::sched_table make_table() {
    tsn::sched_table t;
    t.ids = {{"p1", "ID1"}, {"p2", "ID2"}, {"p3", "ID3"}};
    t.sched.emplace("ID1", compile("daily, 00:00, +00:30*?, 3.3", false));
    t.sched.emplace("ID2", compile("daily, 06:30, 18:00", false));
    t.def_sched = compile("daily, 00:00, +01:00*?, 4.0", false);
    return t;
}

TEST(SchedTable, OwnScheduleElseDefaultWithTheNodesOffset) {
    const zone_guard z("UTC");
    const auto table = make_table();
    const double t = at("2024-06-12 10:40:00");
    EXPECT_EQ(show(table.get_sched_by_id("ID1", t, 0).now), "2024-06-12 10:30:00");
    EXPECT_EQ(show(table.get_sched_by_id("ID2", t, 0).now), "2024-06-12 06:30:00");
    EXPECT_EQ(show(table.get_sched_by_id("ID3", t, 0).now), "2024-06-12 11:00:00");
    EXPECT_EQ(show(table.get_sched_by_id("ID3", t, -10).next), "2024-06-12 11:59:50");
    // An ID without a schedule of its own follows the default.
    EXPECT_EQ(table.get_sched_by_id("nobody", t, 10), table.get_sched_by_id("ID3", t, 10));

    tsn::sched_table bare;
    EXPECT_THROW(bare.get_sched_by_id("ID1", t, 0), std::logic_error);
}

TEST(SchedTable, ContinuousModeIsPerNodeAndClearedUntilTheNextLoad) {
    const auto table = make_table();
    EXPECT_EQ(table.is_cont_by_id("ID1"), (tsn::cont_state{true, 3.3}));
    EXPECT_EQ(table.is_cont_by_id("ID2"), (tsn::cont_state{false, std::nullopt}));
    // The default's threshold is never used.
    EXPECT_EQ(table.is_cont_by_id("ID3"), (tsn::cont_state{false, 3.6}));
    EXPECT_EQ(table.is_cont_by_id("nobody"), (tsn::cont_state{false, 3.6}));

    table.clear_cont_by_id("ID3");
    EXPECT_TRUE(table.def_sched->cont_flag.load());
    table.clear_cont_by_id("ID1");
    EXPECT_EQ(table.is_cont_by_id("ID1"), (tsn::cont_state{false, 3.3}));
    table.clear_cont_by_id("ID1");
    EXPECT_EQ(table.is_cont_by_id("ID1"), (tsn::cont_state{false, 3.3}));

    // A new load compiles the line again.
    EXPECT_EQ(make_table().is_cont_by_id("ID1"), (tsn::cont_state{true, 3.3}));
}

TEST(SchedTable, ReadersAndAClearingWorkerShareOneSet) {
    const zone_guard z("UTC");
    const auto table = make_table();
    const double t = at("2024-06-12 10:40:00");
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                (void)table.is_cont_by_id("ID1");
                (void)table.get_sched_by_id("ID1", t, 0);
            }
        });
    }
    std::thread worker([&] { table.clear_cont_by_id("ID1"); });
    worker.join();
    for (auto& r : readers) r.join();
    EXPECT_FALSE(table.is_cont_by_id("ID1").on);
}

}  // namespace
