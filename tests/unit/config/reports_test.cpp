// The operator's reports: the duration text, the status remarks, and the
// parameter, schedule and status reports in file and console form.
#include "config/reports.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

// Fractions of a second are dropped, so 59.9 stays 59s. Units above the first one needed are left
// out, and those after it are padded with a blank to two places.
TEST(h_m_s, DurationTexts) {
    struct hms_case {
        double seconds;
        const char* text;
    };
    // 3725 is one hour of 3600, two minutes of 60 and 5 seconds. Hours are the largest unit, so
    // 90061 reads 25h  1m  1s and does not turn into days.
    const hms_case cases[] = {
        {0, "0s"},          {45, "45s"},          {59.9, "59s"},         {60, "1m  0s"},
        {75, "1m 15s"},     {3599.5, "59m 59s"},  {3600, "1h  0m  0s"},  {3725, "1h  2m  5s"},
        {90061, "25h  1m  1s"}, {360000, "100h  0m  0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(h_m_s(c.seconds), c.text) << c.seconds;
}

// The value is the number of seconds past the schedule, negative while the scheduled time is still
// ahead; a negative one gives the plain time left.
TEST(remark_for_overdue, TextAndLatenessBySecondsLate) {
    struct remark_case {
        double d;
        const char* text;
        bool bad;
    };
    // From 0 to 59 the text is Soon, from 60 it gives the time with the word overdue, and 90, 300
    // and 900 each bring one more exclamation mark. Pairs such as 89 and 90 or 299 and 300 pin a
    // step to the second.
    const remark_case cases[] = {
        {-3725, "1h  2m  5s", false},   {-30, "30s", false},  {0, "Soon", false},
        {59, "Soon", false},            {60, "1m  0s overdue", false},
        {61, "1m  1s overdue", true},   {89, "1m 29s overdue", true},
        {90, "1m 30s overdue!", true},  {100, "1m 40s overdue!", true},
        {299, "4m 59s overdue!", true}, {300, "5m  0s overdue!!", true},
        {400, "6m 40s overdue!!", true}, {900, "15m  0s overdue!!!", true},
        {1000, "16m 40s overdue!!!", true},
    };
    for (const auto& c : cases) {
        const stat_remark r = remark_for_overdue(default_texts(), c.d, PLAIN_STYLES);
        EXPECT_EQ(r.text, c.text) << c.d;
        // Lateness counts as bad at 61 s, after the wording has changed: at 60 the remark already
        // says overdue but is not yet bad.
        EXPECT_EQ(r.bad, c.bad) << c.d;
        // The console form shows an overdue remark in the warning style.
        EXPECT_EQ(remark_for_overdue(default_texts(), c.d, COLOUR_STYLES).text, c.d < 60 ? c.text : COLOUR_STYLES.paint(tone::strng, c.text))
            << c.d;
    }
}

// Adds nothing to station_test and only gives the tests below their suite name.
class reports : public station_test {};

TEST_F(reports, StatusReportFileMatchesExpected) {
    copy_fixture_station();
    // The station tree has to be copied first, because this object works from the tags found under
    // root_.
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, COLOUR_STYLES);
    const double t1 = T0_TOKYO + 3600;  // the report is made at 11:00:00
    // The last argument is the next scheduled time. Set against the report time t1, north is 100 s
    // late, south 1000 s late, and east still has 30 s left.
    k.update_stat_by_tag("north", 3.1234, T0_TOKYO + 1682.7, T0_TOKYO + 1800, t1 - 100);
    k.update_stat_by_tag("south", 3.3004, T0_TOKYO + 0.4, T0_TOKYO, t1 - 1000);
    k.update_stat_by_tag("east", 2.9, T0_TOKYO + 600, T0_TOKYO + 590, t1 + 30);
    // The extra 0.2 s must not show in the remarks, which stay at 1m 40s for 100 s and 16m 40s for
    // 1000 s.
    FIXED_NOW = t1 + 0.2;
    k.stat_report(app_ / "status.txt");
    EXPECT_EQ(read(app_ / "status.txt"), expected("status.txt"));
    // Every status report also saves the status.
    EXPECT_EQ(decode_stat_file(read(root_ / "private" / "stat_history")), k.stat_snapshot());

    // The console form: the title line, an empty line, then the same body.
    const std::string console = k.stat_report();
    const std::string file = read(app_ / "status.txt");
    // Cuts off the byte order mark and the title, because the console form has no mark and paints
    // its title.
    std::string body = file.substr(UTF8BOM.size() + REPORT_TITLE.size());
    // Neither text is part of the other, so each replacement paints only its own remark. East is
    // not late and stays unpainted.
    for (const char* remark : {"1m 40s overdue!", "16m 40s overdue!!!"}) {
        body = replace_all(body, remark, COLOUR_STYLES.paint(tone::strng, remark));  // the console shows them as warnings
    }
    EXPECT_EQ(console, COLOUR_STYLES.paint(tone::neg2, TITLE_LINE) + "\n\n" + body);
}

TEST_F(reports, OverdueOnlyListsLateNodes) {
    make_station("a,A01\nb,A02\nc,A03\nd,A04\n", {"A01", "A02", "A03", "A04"});
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, COLOUR_STYLES);
    // The first report is compared as a whole, so its head is put together here: painted title,
    // the two time lines, painted filter line and column header. No update has come in yet, which
    // is why the last one reads None.
    const std::string head = COLOUR_STYLES.paint(tone::neg2, TITLE_LINE) + "\n\n" + "# Status Report generated 2024-03-14 10:00:00\n" +
                             "# Status since 2024-03-14 10:00:00 （Last update: None）\n" + COLOUR_STYLES.paint(tone::strng, "# Overdue only") + "\n" +
                             default_texts().conf[conf_msg::m007];
    // These four texts, in this order, close the report.
    const std::string caution = default_texts().conf[conf_msg::m010] + default_texts().conf[conf_msg::m011] + default_texts().conf[conf_msg::m012] + default_texts().conf[conf_msg::m013];

    // Nobody uploaded yet: nobody is late.
    EXPECT_EQ(k.stat_report(true), head + "            " + COLOUR_STYLES.paint(tone::grbg, ">>> No Overdue <<<") + "\n" + caution);

    // The filter goes by the bad flag of remark_for_overdue and not by the word overdue, so a at
    // 60 s is left out while b at 61 s is listed.
    k.update_stat_by_tag("a", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO - 60);  // 60 s: not yet bad
    k.update_stat_by_tag("b", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO - 61);
    k.update_stat_by_tag("c", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO + 600);
    k.update_stat_by_tag("d", 2.5, T0_TOKYO, T0_TOKYO, T0_TOKYO - 1000);
    const std::string report = k.stat_report(true);
    // Looks for the start of a row: the tag padded to 16 places, then the ID.
    EXPECT_EQ(report.find("a               A01"), std::string::npos);
    EXPECT_EQ(report.find("c               A03"), std::string::npos);
    // One full row ties the columns to the arguments. The battery value 3.0 prints as 3.000, the
    // next schedule is 10:00:00 less 61 s, hence 09:58:59, and the remark gives the same 61 s as
    // 1m  1s in the warning style.
    EXPECT_NE(report.find("b               A02         2024-03-14 10:00:00  2024-03-14 10:00:00    3.000  "
                          "2024-03-14 09:58:59   " + COLOUR_STYLES.paint(tone::strng, "1m  1s overdue") + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("d               A04 "), std::string::npos);
    // The line for an empty list has to go once a node is listed.
    EXPECT_EQ(report.find("No Overdue"), std::string::npos);
    // The full report lists everybody.
    const std::string all = k.stat_report(false);
    for (const char* line : {"a               A01", "b               A02", "c               A03", "d               A04"}) {
        EXPECT_NE(all.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(all.find("# Overdue only"), std::string::npos);
}

TEST_F(reports, ParameterReportListsTheChosenNames) {
    struct param_case {
        const char* name;
        const char* params;
        std::vector<std::string> expect;  // the lines after the column header, app_root left out
    };
    // The last column tells whether the settings name the parameter, not whether its value
    // differs: file_type is csv in the first two cases but turns from Yes to No once FILE_TYPE,
    // CSV is written. LOWBATT is set in the second case yet not shown, since the short form leaves
    // it out; VERBOSE brings it in. Values appear as parsed, so disable becomes False, 1 becomes
    // 1.0 and 05 35 becomes a list.
    const param_case cases[] = {
        {"brief",
         "",
         {"data_gen            3                              No",
          "data_sync           on                             Yes",
          "file_type           csv                            Yes",
          "sched30             True                           Yes",
          "sched_offset        10                             Yes"}},
        {"summary with csv",
         "FILE_TYPE, CSV\nSUMMARY_CSV, Yes\nSCHED30, disable\nLOWBATT, 2.6\n",
         {"data_gen            3                              No",
          "data_sync           on                             Yes",
          "file_type           csv                            No",
          "sched30             False                          No",
          "sched_offset        10                             Yes",
          "summary_csv         True                           No",
          "               (effective file type = summary_csv)"}},
        {"verbose lists everything",
         "VERBOSE, yes\nCONF_RELOAD, 05 35\nK_CLK_DLY, 1\nSCHED_OFFSET, 0\n",
         {"awth_intvl_ratio    0.1                            Yes",
          "awth_max_sec        3600                           Yes",
          "awth_min_sec        60                             Yes",
          "clk_adj_max         1.1                            Yes",
          "clk_adj_min         0.9                            Yes",
          "clkcal_minute       3                              Yes",
          "conf_reload         ['05', '35']                   No",
          "conlog              False                          Yes",
          "data_gen            3                              No",
          "data_sync           on                             Yes",
          "file_type           csv                            Yes",
          "history_days        0                              Yes",
          "http_listen         127.0.0.1:14680                Yes",
          "http_token_file                                    Yes",
          "k_clk_dly           1.0                            No",
          "lowbatt             2.55                           Yes",
          "save_all            False                          Yes",
          "sched30             True                           Yes",
          "sched_offset        0                              No",
          "session_max         30                             Yes",
          "tdump               False                          Yes",
          "use_init_us         1                              Yes",
          "verbose             True                           No"}},
    };
    for (const auto& c : cases) {
        // Sets up the station anew with the parameters of this case before the object below loads
        // them.
        make_station("t1,A01\n", {"A01"}, c.params);
        FIXED_NOW = T0_TOKYO + 0.5;  // rounded to the even second
        const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, COLOUR_STYLES);
        k.param_report(k.rpt_params());
        // The title is not among these lines, so index 0 is the report's own heading.
        std::vector<std::string> got = findings(app_ / "appparam.txt");
        // Stops the test on a short report, because the fixed indexes and the erase of three lines
        // below need them to exist.
        ASSERT_GE(got.size(), 4U) << c.name;
        EXPECT_EQ(got[0], "# Parameter List generated 2024-03-14 10:00:00") << c.name;
        EXPECT_EQ(got[1], "# (update parameters 2024-03-14 10:00:00)") << c.name;
        EXPECT_EQ(got[2], "# Item              Value                         Use default") << c.name;
        // The path depends on where the station tree lies, so this line is checked by itself and
        // taken out before the comparison with the fixed list.
        const std::string app_root_line = "app_root            " + app_.string() + " No";
        EXPECT_EQ(std::count(got.begin(), got.end(), app_root_line), 1) << c.name;
        std::erase(got, app_root_line);
        got.erase(got.begin(), got.begin() + 3);
        EXPECT_EQ(got, c.expect) << c.name;
        // The console form carries the same body after the title.
        const std::string file = read(app_ / "appparam.txt");
        // Without an argument param_report returns the console text instead of writing the file.
        EXPECT_EQ(k.param_report(), COLOUR_STYLES.paint(tone::neg2, TITLE_LINE) + "\n\n" +
                                        file.substr(UTF8BOM.size() + REPORT_TITLE.size()));
    }
}

TEST_F(reports, ScheduleReportShowsOwnLinesAndTheDefault) {
    // n2 has a schedule line of its own; n1 has none and falls back to the line marked *.
    make_station("n1,A01\nn2,A02\n", {"A01", "A02"}, "",
                 "*, daily, 00:00, +01:00*?   # hourly\nn2,weekly,  mon 06:00, +01 12:00*?\n");
    // Rounding would give 10:00:01 here, so this differs from the parameter report, where the time
    // is rounded.
    FIXED_NOW = T0_TOKYO + 0.9;  // cut to the second
    // Making the object already writes schedule.txt; no report is asked for before the file is
    // read.
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, COLOUR_STYLES);
    // Schedule lines appear as written, including the uneven blanks of n2, but the trailing
    // comment and the blanks before it are gone. The offsets of 0 and 10 sec fit the default
    // sched_offset of 10.
    EXPECT_EQ(findings(app_ / "schedule.txt"),
              (std::vector<std::string>{"# Report generated 2024-03-14 10:00:00",
                                        "# (Schedule updated 2024-03-14 10:00:00)",
                                        "# Tag              ID         Offset \"Schedule\"",
                                        "*               (Default)            \"*, daily, 00:00, +01:00*?\"",
                                        "n1              A01            +0sec \"use default\"",
                                        "n2              A02           +10sec \"n2,weekly,  mon 06:00, +01 12:00*?\""}));
    const std::string file = read(app_ / "schedule.txt");
    EXPECT_EQ(k.config_report(), COLOUR_STYLES.paint(tone::neg2, TITLE_LINE) + "\n\n" + file.substr(UTF8BOM.size() + REPORT_TITLE.size()));
}

TEST_F(reports, ReportsUseTheChosenLanguage) {
    make_station("n1,A01\n", {"A01"});
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, COLOUR_STYLES);
    // Assigned after k was made, yet both reports come out in Japanese. So k refers to tx_ and
    // reads it when a report is made, which means tx_ has to outlive k. A copy taken in the
    // constructor would still give English.
    tx_ = lang_texts("ja");
    const std::string params = k.param_report();
    const std::string status = k.stat_report(true);
    // This heading is m001a filled with the time and followed directly by m001b, so it also shows
    // that nothing is printed between them.
    EXPECT_NE(params.find("# 2024-03-14 10:00:00 に作成したパラメーター一覧\n"), std::string::npos) << params;
    EXPECT_NE(status.find(">>> 予定超過はありません <<<"), std::string::npos) << status;
}

}  // namespace
}  // namespace tsn::testing
