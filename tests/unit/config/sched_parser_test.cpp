// The schedule compiler (valid_sched, its messages) and the schedule step of
// a configuration load (load_sched).
#include "config/sched_parser.h"

#include <gtest/gtest.h>

#include "unprivileged.h"

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_env.h"
#include "common/text.h"
#include "common/text_file.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// The items of a line from the type on, split and trimmed as the load does.
std::vector<std::string> items_of(std::string_view line) {
    std::vector<std::string> items;
    // Empty items are kept, because a trailing comma counts as an entry: "daily, 07:15," gives
    // three items and reaches the time check (m004), while "daily, 06:30" gives two and is refused
    // as x001.
    for (const auto item : tsn::split(line, ',')) items.emplace_back(tsn::trim(item));
    return items;
}

// An accepted record in readable form, or the finding as "key arg | arg".
std::string describe(const tsn::sched_result& r) {
    if (r.ok()) return tsn::sched_text(*r.sched);
    std::string s(r.finding.key());
    // The key stands alone when a finding has no arguments ("x001"). The first argument follows a
    // space and later ones a bar, as in "x002 24:00 | hour above 23". An argument that is empty
    // still adds its space, so an empty type reads "m000 " with a trailing blank.
    for (std::size_t i = 0; i < r.finding.args.size(); ++i) s += (i == 0 ? " " : " | ") + r.finding.args[i];
    return s;
}

// One row of the compile table. A repeat record reads [first slot, step, count, period] in
// seconds, apart from the count; a definite record lists its slots as seconds from the start of
// the day, week or month.
struct compile_case {
    const char* items;  // the line from the type on
    // True demands times and steps in multiples of 30 minutes and refuses a continuous-mode item
    // (m006). It also sets the count that "?" stands for: 86400 / 1800 = 48 a day when true, 86400
    // / 60 = 1440 when false.
    bool sched30;
    // Text as describe() gives it, except that a repeat record without continuous mode leaves out
    // its ending, which the loop adds.
    const char* expect;
};

// The ending sched_text gives a repeat record whose continuous mode is off. Definite records have
// no such ending.
constexpr const char* OFF = " cont_flag=False cont_thrsh=3.6";

// Each row goes through items_of, valid_sched and describe, so accepted records and findings are
// compared as one string. Rows with two faults pin the order of the checks: "daily, 07:15,
// +00:30*0" reports the count (m003) before the odd time, and "daily, 00:15, +00:00*2" the odd
// time (m004) before the zero step.
TEST(ValidSched, CompilesOrRejectsEachLine) {
    const std::string off = OFF;
    // Weeks begin on Monday, so Sun 23:30 is 6 * 86400 + 84600 = 603000. Days in a step count from
    // 1: "+02 00:00" is one day (86400) and "+07 00:30" is 6 * 86400 + 1800 = 520200. A negative
    // count acts like "?", and a count too large for 64 bits becomes the largest value and is not
    // cut to 48. Definite slots come out sorted and without duplicates: 31 18:00 is 30 * 86400 +
    // 64800 = 2656800, and the repeated 1 06:00 appears once.
    const compile_case cases[] = {
        // Repeat form.
        {"daily, 00:00, +01:00*?", true, "daily repeat [0, 3600, 48, 86400]"},
        {"daily, 07:30, +02:00*3", true, "daily repeat [27000, 7200, 3, 86400]"},
        {"weekly, mon 06:00, +02 00:00*?", true, "weekly repeat [21600, 86400, 336, 604800]"},
        {"weekly, mon 06:00, +01 12:00*?", true, "weekly repeat [21600, 43200, 336, 604800]"},
        {"weekly, Sun 23:30, +07 00:30*2", true, "weekly repeat [603000, 520200, 2, 604800]"},
        {"weekly, mon 06:00, +02 00:00*?", false, "weekly repeat [21600, 86400, 10080, 604800]"},
        {"daily, 00:00, +00:10*-2", false, "daily repeat [0, 600, 1440, 86400]"},
        {"daily, 00:00, +1:0*2", true, "daily repeat [0, 3600, 2, 86400]"},
        {"daily, 00:00, +01:00* 3 ", true, "daily repeat [0, 3600, 3, 86400]"},
        {"daily, 00:00, +01:00*+3", true, "daily repeat [0, 3600, 3, 86400]"},
        {"daily, 00:00, +01:00*99999999999999999999999", true,
         "daily repeat [0, 3600, 9223372036854775807, 86400]"},
        {"daily, 00:00, +00:30*4, , ", true, "daily repeat [0, 1800, 4, 86400]"},
        // Continuous mode: the last item, a real number from 0.0 to 5.0.
        {"daily, 00:00, +00:30*4, 3.3", false, "daily repeat [0, 1800, 4, 86400] cont_flag=True cont_thrsh=3.3"},
        {"daily, 00:00, +00:10*?, x, 5.0", false,
         "daily repeat [0, 600, 1440, 86400] cont_flag=True cont_thrsh=5.0"},
        {"daily, 00:00, +00:30*4, 0", false, "daily repeat [0, 1800, 4, 86400] cont_flag=True cont_thrsh=0.0"},
        {"daily, 00:00, +00:30*4, 5.1", false, "daily repeat [0, 1800, 4, 86400]"},
        {"daily, 00:00, +00:30*4, -0.1", false, "daily repeat [0, 1800, 4, 86400]"},
        {"daily, 00:00, +00:30*4, 3.3, ", false, "daily repeat [0, 1800, 4, 86400]"},
        {"daily, 00:00, +00:30*4, nan", false, "daily repeat [0, 1800, 4, 86400]"},
        {"daily, 00:00, +00:30*4, 3.3V", false, "daily repeat [0, 1800, 4, 86400]"},
        // Definite form.
        {"weekly, tue 08:00, FRI 16:30,", true, "weekly definite [115200, 405000]"},
        {"weekly, TUE \t  08:00,", true, "weekly definite [115200]"},
        {"monthly, 1 06:00, 31 18:00, 1 06:00", true, "monthly definite [21600, 2656800]"},
        {"DAILY, 23:30, 06:00, , 23:30,", true, "daily definite [21600, 84600]"},
        {"daily, 7:5,", false, "daily definite [25500]"},
        // Rejections with catalogue messages, in the order of the checks.
        {"hourly, 00:00,", true, "m000 hourly"},
        {"Hourly", true, "m000 Hourly"},
        {"monthly, 01 00:00, +01 00:00*2", true, "m001"},
        {"daily, 00:00, +00:30", true, "m002 +00:30"},
        {"daily, 00:00, +01:00*3*4", true, "m002 +01:00*3*4"},
        {"daily, 00:00, +00:30*0", true, "m003"},
        {"daily, 07:15, +00:30*0", true, "m003"},
        {"daily, 07:15,", true, "m004 07:15"},
        {"daily, 06:00, 07:15, 09:10", true, "m004 07:15"},
        {"daily, 07:00, +00:45*2", true, "m004 00:45"},
        {"daily, 00:15, +00:00*2", true, "m004 00:15"},
        {"daily, 00:00, +00:00*5", true, "m005"},
        {"weekly, sun 00:00, +08 00:00*3", true, "m005"},
        {"daily, 00:00, +00:30*4, 3.3", true, "m006"},
        {"Daily, , ,", true, "m007"},
        // Malformed lines: this module's own texts.
        {"", true, "m000 "},
        {"daily", true, "x001"},
        {"daily, 06:30", true, "x001"},
        {"daily, 24:00,", true, "x002 24:00 | hour above 23"},
        {"daily, 07:60,", false, "x002 07:60 | minute above 59"},
        {"daily, 07:15x,", false, "x002 07:15x | trailing characters"},
        {"daily, 0715,", false, "x002 0715 | expected HH:MM"},
        {"daily, 123:00,", false, "x002 123:00 | expected HH:MM"},
        {"daily, 06:00, 07:00, 07;30", true, "x002 07;30 | expected HH:MM"},
        {"weekly, tues 08:00,", true, "x002 tues 08:00 | expected Www HH:MM"},
        {"weekly, tue08:00,", true, "x002 tue08:00 | expected Www HH:MM"},
        {"weekly, xyz 08:00,", true, "x002 xyz 08:00 | unknown weekday xyz"},
        {"monthly, 32 06:00,", true, "x002 32 06:00 | day not from 1 to 31"},
        {"monthly, 0 06:00,", true, "x002 0 06:00 | day not from 1 to 31"},
        {"monthly, 32 00:00, +01 00:00*2", true, "x002 32 00:00 | day not from 1 to 31"},
        {"daily, mon 00:00, +01:00*2", true, "x002 mon 00:00 | expected HH:MM"},
        {"daily, 00:00, +25:00*2", true, "x003 +25:00*2 | hour above 23"},
        {"daily, 00:00, +*2", true, "x003 +*2 | expected HH:MM"},
        {"weekly, mon 00:00, +00 12:00*2", true, "x003 +00 12:00*2 | day not from 1 to 31"},
        {"weekly, mon 00:00, +12:00*2", true, "x003 +12:00*2 | expected DD HH:MM"},
        {"daily, 00:00, +01:00*x", true, "x004 +01:00*x"},
        {"daily, 00:00, +01:00*", true, "x004 +01:00*"},
        {"daily, 00:00, +01:00*1.5", true, "x004 +01:00*1.5"},
    };
    for (const auto& c : cases) {
        // The empty line is passed as one empty item whatever split makes of empty text. That is
        // an unknown type (m000), unlike a list with no items at all, which is checked after the
        // loop.
        const auto items = c.items[0] == '\0' ? std::vector<std::string>{""} : items_of(c.items);
        std::string expect = c.expect;
        // Findings and definite records lack " repeat ", and rows with continuous mode spell out
        // their own ending, so neither gets the default one.
        if (expect.find(" repeat ") != std::string::npos && expect.find("cont_flag") == std::string::npos) {
            expect += off;
        }
        EXPECT_EQ(describe(tsn::valid_sched(items, c.sched30)), expect)
            << c.items << " (sched30 " << c.sched30 << ")";
    }
    // With no items there is no type to look at, so the count check answers instead of m000.
    EXPECT_EQ(describe(tsn::valid_sched({}, true)), "x001");
}

TEST(ValidSched, FindingsReadInTheChosenLanguage) {
    using tsn::sched_finding;
    // Both objects live side by side: the language belongs to the object passed in, not to a
    // global setting. The last check asks for English again after Japanese has been used.
    const tsn::lang_texts en("default");
    const tsn::lang_texts ja("ja");
    EXPECT_EQ(tsn::sched_message(en, {tsn::sched_msg::m000, {"hourly"}}), "You can't use schedule type \"hourly\"");
    EXPECT_EQ(tsn::sched_message(en, {tsn::sched_msg::m002, {"+00:30"}}), "+00:30: Invalid \"+\" notation");
    EXPECT_EQ(tsn::sched_message(en, {tsn::sched_msg::m007, {}}), "No schedule specified");
    EXPECT_EQ(tsn::sched_message(en, {tsn::sched_own::x002, {"24:00", "hour above 23"}}),
              "24:00: Invalid time (hour above 23)");
    EXPECT_EQ(tsn::sched_message(ja, {tsn::sched_msg::m004, {"07:15"}}), "07:15: 30分の倍数ではない");
    // The x texts have no Japanese form, so they come out in English even here, unlike the m
    // texts.
    EXPECT_EQ(tsn::sched_message(ja, {tsn::sched_own::x004, {"+1*x"}}),
              "+1*x: Invalid repeat number (a whole number or \"?\" expected)");
    EXPECT_EQ(tsn::sched_message(en, {tsn::sched_msg::m004, {"07:15"}}), "07:15: Not multiple of 30 minutes");
}

TEST(SplitSchedLine, CutsTheCommentAndTrimsEveryItem) {
    struct split_case {
        const char* line;
        const char* text;
        std::vector<std::string> items;
    };
    // The text is cut at "#" and trimmed at its ends only, while each item is trimmed by itself. A
    // line that is all comment, or holds just a byte-order mark, gives no items rather than one
    // empty item, which lets it pass as blank. The last row shows that the ideographic space and
    // the no-break space are trimmed like ordinary blanks.
    const split_case cases[] = {
        {" p1 , Daily,07:30 , +02:00*3  # morning", "p1 , Daily,07:30 , +02:00*3", {"p1", "Daily", "07:30", "+02:00*3"}},
        {"p3, daily, , ", "p3, daily, ,", {"p3", "daily", "", ""}},
        {"#*, daily, 00:00", "", {}},
        {"\xEF\xBB\xBF  ", "\xEF\xBB\xBF", {}},
        {"\xE3\x80\x80p\xE3\x80\x80,\xC2\xA0weekly", "p\xE3\x80\x80,\xC2\xA0weekly", {"p", "weekly"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const tsn::sched_line_items s = tsn::split_sched_line(c.line);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.items, c.items);
    }
}

TEST(ValidSched, CopiesSnapshotTheContinuousFlag) {
    // sched30 has to be false here, since the 3.3 that turns the flag on would otherwise be
    // refused with m006.
    const auto r = tsn::valid_sched(items_of("daily, 00:00, +00:30*4, 3.3"), false);
    ASSERT_TRUE(r.ok());
    // The flag is atomic, so copying has to read its value explicitly. The copy then has a flag of
    // its own: clearing the source leaves the copy on, and the later assignment takes over the
    // cleared value.
    tsn::compiled_sched copy = *r.sched;
    r.sched->cont_flag.store(false);
    EXPECT_TRUE(copy.cont_flag.load());
    copy = *r.sched;
    EXPECT_FALSE(copy.cont_flag.load());
}

// ---------------------------------------------------------------------------
// The schedule step of a load, on files in a fresh folder per test.

const std::map<std::string, std::string> IDS = {{"p1", "ID1"}, {"p2", "ID2"}, {"p3", "ID3"}};

// A test writes schedule.conf with write_conf(), runs load(), then compares the returned table,
// findings() and, where it matters, echo_. Tests that expect a failure catch the exception of
// load() themselves and can still read the error list afterwards.
class LoadSched : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's folders. Anything left under the same name is removed first, so no old list can
        // satisfy a check.
        root_ = fs::temp_directory_path() /
                ("tsn_sched_" + std::to_string(tsn::platform::process_id()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "app");
        // The list lies in a folder of its own, so a test can deny writing there while
        // schedule.conf in the root stays readable.
        error_ = root_ / "app" / "sched_error.txt";
    }
    void TearDown() override {
        std::error_code ec;
        // The access test can leave the file without any permissions, so the owner's are put back
        // before the removal. The error_code forms keep tests that wrote no schedule.conf from
        // throwing here.
        fs::permissions(root_ / "schedule.conf", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    void write_conf(std::string_view bytes) { tsn::write_file_atomic(env_, root_ / "schedule.conf", bytes); }
    tsn::sched_table load(bool verbose = false, bool sched30 = true) {
        std::ostringstream echo;
        auto table = tsn::load_sched(env_, tsn::default_texts(), root_, IDS, error_, verbose, sched30, echo);
        // Reached only when load_sched returns. If it throws, echo_ keeps its former text and the
        // exception goes on to the test.
        echo_ = echo.str();
        return table;
    }
    // The error list as written: findings only, after checking the head.
    std::string findings() {
        const std::string all = tsn::read_file_bytes(env_, error_);
        const std::string head = std::string(tsn::UTF8BOM) + std::string(tsn::REPORT_TITLE);
        // The head is expected after failed loads too, so an empty result means a list that was
        // written but holds no findings, not a missing one.
        EXPECT_EQ(all.substr(0, head.size()), head);
        // substr throws when the start lies beyond the end, so a list shorter than its head is
        // returned whole and shows up in the failed comparison.
        return all.size() < head.size() ? all : all.substr(head.size());
    }

    fs::path root_;
    fs::path error_;
    std::string echo_;
    tsn::file_env env_;
};

std::string fixture(const char* name) {
    tsn::file_env env;
    return tsn::read_file_bytes(env, fs::path(TSN_FIXTURES_DIR) / "sched" / name);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text. Turning "\n" into "\r\n" would otherwise find
    // the new "\n" again and never end. For the same reason the searched text must not be empty.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// One file in every form an editor may save it: the findings and the
// compiled schedules do not depend on the form.
TEST_F(LoadSched, FixtureGivesTheSameResultInEveryFileForm) {
    const std::string lf = fixture("schedule.conf");
    const std::string expected = fixture("sched_error.expected");
    const std::string bom(tsn::UTF8BOM);
    // Drops exactly one character, so the fixture has to end with a line break for this form to
    // mean what its name says.
    const std::string lf_trimmed = lf.substr(0, lf.size() - 1);
    const struct {
        const char* form;
        std::string bytes;
    } forms[] = {
        {"LF", lf},
        {"CRLF", replace_all(lf, "\n", "\r\n")},
        {"CR", replace_all(lf, "\n", "\r")},
        {"BOM LF", bom + lf},
        {"BOM CRLF", bom + replace_all(lf, "\n", "\r\n")},
        {"no final line break", lf_trimmed},
    };
    // The forms share one folder, so each load also has to start the error list anew; appended
    // findings would break the comparison from the second form on.
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        write_conf(f.bytes);
        const auto t = load();
        EXPECT_EQ(findings(), expected);
        ASSERT_TRUE(t.def_sched.has_value());
        EXPECT_EQ(t.txt_def_sched, "*, daily, 00:00, +01:00*?");
        EXPECT_EQ(tsn::sched_text(*t.def_sched), std::string("daily repeat [0, 3600, 48, 86400]") + OFF);
        // Keyed by node ID, not by tag, and holding the line as written without its comment: p3
        // keeps its repeated entry here while its record drops it. The later line "p1, daily,
        // 06:30" has too few elements, so it is refused and the earlier p1 line stays in force.
        EXPECT_EQ(t.txt_sched, (std::map<std::string, std::string>{
                                   {"ID1", "p1, daily, 07:30, +02:00*3"},
                                   {"ID2", "p2, weekly, tue 08:00, FRI 16:30,"},
                                   {"ID3", "p3, monthly, 1 06:00, 31 18:00, 1 06:00"},
                               }));
        ASSERT_EQ(t.sched.size(), 3u);
        EXPECT_EQ(tsn::sched_text(t.sched.at("ID1")), std::string("daily repeat [27000, 7200, 3, 86400]") + OFF);
        EXPECT_EQ(tsn::sched_text(t.sched.at("ID2")), "weekly definite [115200, 405000]");
        EXPECT_EQ(tsn::sched_text(t.sched.at("ID3")), "monthly definite [21600, 2656800]");
        EXPECT_EQ(t.ids, IDS);
        EXPECT_TRUE(echo_.empty());
    }
}

TEST_F(LoadSched, VerboseEchoesEveryLineAndRecord) {
    write_conf(fixture("schedule.conf"));
    load(true);
    // Searching for one joined block also pins the order: each line is followed directly by its
    // record. The lines for p9 (unknown tag) and the short p1 line are echoed without a record.
    EXPECT_NE(echo_.find("  2: *, daily, 00:00, +01:00*?\n"
                         "* (default) daily repeat [0, 3600, 48, 86400] cont_flag=False cont_thrsh=3.6\n"
                         "  3: p1, daily, 07:30, +02:00*3\n"
                         "p1 ID1 daily repeat [27000, 7200, 3, 86400] cont_flag=False cont_thrsh=3.6\n"
                         "  5: p2, weekly, tue 08:00, FRI 16:30,\n"
                         "p2 ID2 weekly definite [115200, 405000]\n"
                         "  6: p9, daily, 06:00,\n"
                         "  7: p1, daily, 06:30\n"),
              std::string::npos)
        << echo_;
    // This looks for the bare text, so a time such as 15:00 on an echoed fixture line would fail
    // it as well.
    EXPECT_EQ(echo_.find("15:"), std::string::npos) << "comment lines are not echoed";
}

TEST_F(LoadSched, MissingOrRejectedDefaultFailsTheLoad) {
    const struct {
        const char* name;
        const char* conf;
        const char* findings;
    } cases[] = {
        {"empty file", "", ""},
        {"byte-order mark only", "\xEF\xBB\xBF", ""},
        {"comments only", "# nothing\n\n   \n", ""},
        {"default rejected", "*, daily, 07:15,\np1, daily, 06:00,\n", "1, 07:15: Not multiple of 30 minutes\n"},
        {"default without type", "*\n", "1, Too few elements (a line needs a tag, a type and two entries)\n"},
        {"tag line only", "p1, daily, 06:00,\n", ""},
    };
    // A good line for p1 does not make up for a lacking default, and a default that is simply
    // absent adds no finding; the exception alone reports it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.conf);
        try {
            load();
            // ADD_FAILURE rather than FAIL, so the findings of this case and the remaining cases
            // are still checked.
            ADD_FAILURE() << "expected no_default_schedule";
        } catch (const tsn::no_default_schedule& e) {
            EXPECT_STREQ(e.what(), "No default schedule");
        }
        EXPECT_EQ(findings(), c.findings);
    }
}

TEST_F(LoadSched, LaterLinesReplaceEarlierOnesAndStrayMarksAreSkipped) {
    write_conf("*, daily, 00:00, +01:00*?\n"
               "\xEF\xBB\xBF\n"
               "\xEF\xBB\xBFp1, daily, 06:00,\n"
               "p1, daily, 06:00,\n"
               "*, weekly, mon 06:00,  # later default\n"
               "p1, daily, 18:00, 06:00\n");
    const auto t = load();
    EXPECT_EQ(findings(), "3, Tag \"\xEF\xBB\xBFp1\" not exists\n");
    EXPECT_EQ(t.txt_def_sched, "*, weekly, mon 06:00,");
    EXPECT_EQ(tsn::sched_text(*t.def_sched), "weekly definite [21600]");
    EXPECT_EQ(t.txt_sched.at("ID1"), "p1, daily, 18:00, 06:00");
    // The later line wins as a whole, its slots are not merged with the earlier ones, and they are
    // sorted: 06:00 is 21600 and 18:00 is 64800.
    EXPECT_EQ(tsn::sched_text(t.sched.at("ID1")), "daily definite [21600, 64800]");
}

TEST_F(LoadSched, TagsAreComparedExactlyAgainstTheAcceptedNodes) {
    // p4 has a line in the node list but no key file: the registry did not
    // accept it, so it is not in the tags given to the step.
    write_conf("*, daily, 00:00, +01:00*?\nP1, daily, 06:00,\np4, daily, 06:00,\np1 , daily, 06:00,\n");
    const auto t = load();
    // Case counts, so P1 is not p1. Blanks around a tag do not: "p1 " is trimmed before the
    // lookup, though the stored text keeps the blank.
    EXPECT_EQ(findings(), "2, Tag \"P1\" not exists\n3, Tag \"p4\" not exists\n");
    EXPECT_EQ(t.txt_sched.at("ID1"), "p1 , daily, 06:00,");
}

TEST_F(LoadSched, VeryLongLinesAreCompiledOrListed) {
    std::string many = "*, daily";
    // All these entries are the same time, so a correct compile leaves a single slot however long
    // the line is.
    for (int i = 0; i < 100000; ++i) many += ", 06:00";
    const std::string long_tag(200000, 'q');
    write_conf(many + "\n" + long_tag + ", daily, 06:00,\np1, daily" + std::string(300000, ' ') + ", 07:30,\n");
    const auto t = load();
    EXPECT_EQ(tsn::sched_text(*t.def_sched), "daily definite [21600]");
    // The tag appears in full, so long names are not shortened in the list.
    EXPECT_EQ(findings(), "2, Tag \"" + long_tag + "\" not exists\n");
    EXPECT_EQ(tsn::sched_text(t.sched.at("ID1")), "daily definite [27000]");
}

TEST_F(LoadSched, MissingScheduleFileIsAFileError) {
    try {
        load();
        FAIL() << "expected a file error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // The list is written with its head even though there was no schedule to read, so an old list
    // does not outlive a failed load.
    EXPECT_EQ(findings(), "");
}

TEST_F(LoadSched, MissingErrorListFolderIsAFileError) {
    write_conf("*, daily, 00:00, +01:00*?\n");
    // The load does not create the folder of the list; it must exist beforehand.
    error_ = root_ / "no such folder" / "sched_error.txt";
    EXPECT_THROW(load(), fs::filesystem_error);
}

// Exit codes of the access-denial children.
enum : int { LOADED = 0, NO_DEFAULT = 1, DENIED = 2, OTHER = 3 };

// Runs in the child process, where a failed gtest check would not reach the parent. The outcome is
// therefore reduced to an exit code, all of them different from the -1 that means the child could
// not be run unprivileged.
int load_in_child(const fs::path& root, const fs::path& error, bool verbose) {
    std::ostringstream echo;
    tsn::file_env env;
    try {
        const auto t = tsn::load_sched(env, tsn::default_texts(), root, IDS, error, verbose, true, echo);
        // A returned table is not enough: p1 must have its schedule, which shows that a denied
        // list did not cost any compiled line.
        return t.txt_sched.count("ID1") == 1 ? LOADED : OTHER;
    } catch (const tsn::no_default_schedule&) {
        return NO_DEFAULT;
    } catch (const fs::filesystem_error& e) {
        return tsn::is_access_denied(e) ? DENIED : OTHER;
    }
}

TEST_F(LoadSched, AccessDenialIsToleratedOnlyWithVerboseOff) {
    const std::string old_list = "held by another program\n";
    const struct {
        const char* name;
        bool deny_list;  // else the schedule file is unreadable
        bool verbose;
        int expect;
        const char* list_after;  // nullptr: the list keeps its old content
    } cases[] = {
        // A denied error list leaves the schedules compiled.
        {"list denied, quiet", true, false, LOADED, nullptr},
        {"list denied, verbose", true, true, DENIED, nullptr},
        // A denied schedule file compiles nothing.
        {"schedule denied, quiet", false, false, NO_DEFAULT, ""},
        {"schedule denied, verbose", false, true, DENIED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from the old text, so a list left alone can be told from one that was
        // rewritten.
        tsn::write_text_file(env_, error_, old_list);
        // The unknown p9 makes a finding, so a readable schedule gives the load something to write
        // to the denied list.
        write_conf("*, daily, 00:00, +01:00*?\np1, daily, 06:00,\np9, daily, 06:00,\n");
        fs::permissions(root_, fs::perms::all);
        // Both the folder and the file are closed: a file can be replaced through a writable
        // folder even when it is itself read-only.
        fs::permissions(root_ / "app", c.deny_list ? fs::perms(0555) : fs::perms::all);
        // 0666 in the other case, since the child runs as another user and must be able to rewrite
        // a list the parent created.
        fs::permissions(error_, c.deny_list ? fs::perms(0444) : fs::perms(0666));
        fs::permissions(root_ / "schedule.conf", c.deny_list ? fs::perms(0644) : fs::perms::none);
        const int rc = tsn::testing::run_unprivileged([&] { return load_in_child(root_, error_, c.verbose); });
        // Put back before the skip and the checks, so that leaving early cannot hand a closed
        // folder to the cleanup or the next round.
        fs::permissions(root_ / "app", fs::perms::all);
        if (rc == -1) GTEST_SKIP() << "cannot drop root privileges here";
        EXPECT_EQ(rc, c.expect);
        if (c.list_after == nullptr) {
            EXPECT_EQ(tsn::read_file_bytes(env_, error_), old_list);
        } else {
            // Just the head remains: the old text is gone, and p9 is not reported because no line
            // could be read.
            EXPECT_EQ(findings(), c.list_after);
        }
    }
}

}  // namespace
