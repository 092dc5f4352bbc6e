// The operator's single-key menu: the reports and how long they hold the
// console, the two quit questions with their countdowns, the invalid-key
// line, and the time-out of a state carried too far by a slow pass.
#include "runtime/key_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/spooler.h"
#include "core/state.h"
#include "fault_env.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

std::string T(base_key key) { return default_texts().base[key]; }
std::string etx(std::string s) { return s + '\x03'; }

std::vector<std::string> drain(text_queue& q) {
    std::vector<std::string> texts;
    while (auto t = q.take()) texts.push_back(std::move(*t));
    return texts;
}

// The invalid-key line as queued, at the current time, for a key shown as `shown`.
std::vector<std::string> invalid_line(const station& stn, const std::string& shown) {
    std::string line = str_btm_line(stn) + replace_all(T(msg::m0200), "%s", shown) + T(msg::m0210);
#ifdef _WIN32
    line += "|Ctrl+C|Ctrl+Break";
#endif
    return {line + "]", etx(str_btm_line(stn))};
}

// A small station whose configuration object is in force, a menu of the
// test's own, and keys handed to it one pass at a time.
class key_menu_test : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        make_station("n1,A01\nn2,A02\n", {"A01", "A02"});
        fresh_station();
    }

    // A new station on the test's files, running with its configuration and
    // nothing queued, and a new menu on it: the start of each test and of
    // each case of a table.
    void fresh_station() {
        menu_box_.reset();
        stn_box_.emplace(fs_);
        stn.BTS_START_TT = T0_TOKYO;
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, out_.out_sink(), out_.err_sink()));
        stn.PRT_Q.clear();
        stn.LOG_Q.clear();
        menu_box_.emplace(stn, [this] { return std::exchange(next_key_, std::nullopt); });
    }

    // One pass at T0 + at with the key (or none); the texts it queued.
    std::vector<std::string> pass(double at, std::optional<std::string> key = std::nullopt) {
        FIXED_NOW = T0_TOKYO + at;
        next_key_ = std::move(key);
        menu().step();
        EXPECT_FALSE(next_key_) << "the pass at " << at << " read no key";
        return drain(stn.PRT_Q);
    }

    // The report text as the menu queues it.
    std::string report_text(const std::string& report) const {
        return str_btm_clear(stn) + "\n" + report + "\n\t" + std::string(stn.style.blfg) + T(msg::m0240) +
               std::string(stn.style.norm) + '\0';
    }

    captured out_;
    std::optional<station> stn_box_{std::in_place, fs_};
    std::optional<key_menu> menu_box_;
    station& stn = *stn_box_;  // emplace makes the new one in the same place
    std::optional<std::string> next_key_;
    key_menu& menu() { return *menu_box_; }
};

// ---- Keys -------------------------------------------------------------------

TEST(key_text, QuotedFormOfAKey) {
    const std::pair<std::string, std::string> cases[] = {
        {" ", "' '"},
        {"\x1b", "'\\x1b'"},
        {"\t", "'\\t'"},
        {"\n", "'\\n'"},
        {"\r", "'\\r'"},
        {std::string(1, '\0'), "'\\x00'"},
        {"\x7f", "'\\x7f'"},
        {"\x80", "'\\x80'"},
        {"\x9f", "'\\x9f'"},
        {"\xa0", "'\\xa0'"},
        {"\xff", "'\\xff'"},
        {"\xe0H", "'\\xe0H'"},
        {"\\", "'\\\\'"},
        // A single quote alone: double quotes around it; with a double quote too: escaped.
        {"'\x01", "\"'\\x01\""},
        {"'\"", "'\\'\"'"},
        {"\"", "'\"'"},
    };
    for (const auto& [key, repr] : cases) EXPECT_EQ(key_repr(key), repr) << repr;
}

TEST(key_text, ShownUnchangedBetweenBangAndTilde) {
    const std::pair<std::string, std::string> cases[] = {
        {"a", "a"},     {"~", "~"},         {"!", "!"},          {"\\", "\\"},        {"'", "'"},
        {"ab", "ab"},   {" ", "' '"},       {"\x7f", "'\\x7f'"}, {"\xe0H", "'\\xe0H'"},
        {std::string("\0H", 2), "'\\x00H'"}, {"~a", "'~a'"},
    };
    for (const auto& [key, shown] : cases) EXPECT_EQ(shown_key(key), shown) << shown;
}

TEST(key_text, TopKeysAndStateNames) {
    EXPECT_EQ(top_menu_state("q"), menu_state::quit_start);
    EXPECT_EQ(top_menu_state("b"), menu_state::status);
    EXPECT_EQ(top_menu_state("s"), menu_state::status);
    EXPECT_EQ(top_menu_state("Q"), std::nullopt);  // the menu lower-cases before the look-up
    EXPECT_EQ(top_menu_state("x"), std::nullopt);
    EXPECT_EQ(menu_state_name(menu_state::quit_confirm), "quit confirm");
    EXPECT_EQ(menu_state_name(menu_state::status_shown), "status shown");
}

// ---- Reports ----------------------------------------------------------------

TEST_F(key_menu_test, ReportKeysQueueTheirReportWithHoldMark) {
    struct report_case {
        const char* key;
        menu_state shown;
        std::string (*report)(const key_tag_sched&);
    };
    const report_case cases[] = {
        {"p", menu_state::params_shown, [](const key_tag_sched& k) { return k.param_report(); }},
        {"P", menu_state::params_shown, [](const key_tag_sched& k) { return k.param_report(); }},
        {"c", menu_state::config_shown, [](const key_tag_sched& k) { return k.config_report(); }},
        {"C", menu_state::config_shown, [](const key_tag_sched& k) { return k.config_report(); }},
        {"s", menu_state::status_shown, [](const key_tag_sched& k) { return k.stat_report(false); }},
        {"S", menu_state::status_shown, [](const key_tag_sched& k) { return k.stat_report(false); }},
        {"b", menu_state::status_shown, [](const key_tag_sched& k) { return k.stat_report(true); }},
        {"B", menu_state::status_shown, [](const key_tag_sched& k) { return k.stat_report(true); }},
    };
    ASSERT_NE(stn.cnf()->stat_report(true), stn.cnf()->stat_report(false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        fresh_station();
        const auto texts = pass(0, c.key);
        ASSERT_EQ(texts.size(), 1U);
        EXPECT_EQ(texts[0], report_text(c.report(*stn.cnf())));
        EXPECT_EQ(texts[0].back(), MARK_HOLD);
        EXPECT_EQ(menu().state(), c.shown);
        EXPECT_DOUBLE_EQ(menu().menu_begin(), T0_TOKYO);
        EXPECT_FALSE(menu().refresh_suppressed());
    }
}

TEST_F(key_menu_test, ReportHoldsTenSecondsDroppingKeys) {
    ASSERT_EQ(pass(0, "p").size(), 1U);
    stn.DEQ_PAUSE = true;  // as the spooler does once it showed the report
    const std::pair<double, const char*> dropped[] = {{1, "q"}, {2, "x"}, {5, "p"}, {9.75, " "}, {10, "n"}};
    for (const auto& [at, key] : dropped) {
        EXPECT_TRUE(pass(at, key).empty()) << at;
        EXPECT_EQ(menu().state(), menu_state::params_shown) << at;
        EXPECT_DOUBLE_EQ(menu().menu_time(), at);
        EXPECT_TRUE(stn.DEQ_PAUSE);
    }
    EXPECT_TRUE(pass(10.25).empty());
    EXPECT_FALSE(menu().active());
    EXPECT_EQ(menu().menu_begin(), 0.0);
    EXPECT_FALSE(stn.DEQ_PAUSE);
    // Keys count again.
    const auto texts = pass(11, "x");
    EXPECT_EQ(texts, invalid_line(stn, "x"));
}

TEST_F(key_menu_test, FailingReportReachesTheCallerAndLeavesTheMenuIdle) {
    stn.set_cnf(nullptr);
    FIXED_NOW = T0_TOKYO;
    next_key_ = "c";
    EXPECT_THROW(menu().step(), std::exception);
    EXPECT_FALSE(menu().active());
    EXPECT_EQ(menu().menu_begin(), 0.0);
    EXPECT_TRUE(stn.PRT_Q.empty());
}

// A report whose file cannot be written (here the stored status, which the
// status report saves first, with verbose on so the fault is not only shown
// in a banner) is a fault outside the station: shown once, the menu idle,
// the station on.
TEST_F(key_menu_test, ReportFileFaultIsShownAndSurvived) {
    make_station("n1,A01\nn2,A02\n", {"A01", "A02"}, "VERBOSE, yes\n");
    stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, out_.out_sink(), out_.err_sink()));
    stn.PRT_Q.clear();
    test::fault_env& env = fs_;
    env.add({test::file_op::open, "stat_history", ENOSPC});
    std::vector<std::string> texts;
    {
        const test::fault_env_scope in_force(env);
        EXPECT_NO_THROW(texts = pass(0, "s"));
    }
    EXPECT_FALSE(menu().active());
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_NE(texts[0].find("Report: "), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("the station goes on and tries again"), std::string::npos) << texts[0];
    // Once the file can be written the report shows again.
    EXPECT_EQ(pass(1, "s").size(), 2U);  // the report, and the line that reports work again
    EXPECT_EQ(menu().state(), menu_state::status_shown);
}

// ---- Quitting -----------------------------------------------------------------

TEST_F(key_menu_test, QuitQuestionCountsDownThenTimesOut) {
    EXPECT_EQ(pass(0, "q"), (std::vector<std::string>{"\n\x03", etx(T(msg::m0250))}));
    EXPECT_EQ(menu().state(), menu_state::quit_wait);
    // Passes every quarter second: one number per second, 9 down to 1.
    std::string prompt = T(msg::m0250);
    std::vector<std::pair<double, std::string>> shown;
    for (int i = 1; i <= 60 && menu().active(); ++i) {
        for (auto& text : pass(i * 0.25)) shown.emplace_back(i * 0.25, std::move(text));
    }
    ASSERT_EQ(shown.size(), 10U);
    for (int n = 9; n >= 1; --n) {
        prompt += std::to_string(n) + " ";
        const auto& [at, text] = shown[static_cast<std::size_t>(9 - n)];
        EXPECT_DOUBLE_EQ(at, (10 - n) + 0.25) << n;
        EXPECT_EQ(text, etx(prompt)) << n;
    }
    EXPECT_DOUBLE_EQ(shown[9].first, 10.25);
    EXPECT_EQ(shown[9].second, prompt + T(msg::m0260));
    EXPECT_FALSE(menu().active());
    EXPECT_EQ(menu().menu_begin(), 0.0);
    EXPECT_TRUE(stn.RUN_TCP);
    EXPECT_FALSE(stn.STOP_DATA_MAN);
    EXPECT_EQ(stn.EXIT_CODE, -1);
}

TEST_F(key_menu_test, AnswerKeysAreNotCarriedIntoTheNextQuestion) {
    ASSERT_EQ(pass(0, "Q").size(), 2U);
    EXPECT_EQ(menu().state(), menu_state::quit_wait);  // the Q itself is no answer
    EXPECT_EQ(menu().countdown(), 10);
    EXPECT_TRUE(pass(0.25, "q").empty());  // other keys are dropped
    EXPECT_EQ(pass(0.5, "Y"), (std::vector<std::string>{T(msg::m0250) + " Y\n\x03", etx(T(msg::m0280))}));
    EXPECT_EQ(menu().state(), menu_state::quit_confirm);  // the Y is not taken for the second question
    EXPECT_EQ(menu().prompt(), T(msg::m0280));
    EXPECT_DOUBLE_EQ(menu().menu_begin(), T0_TOKYO + 0.5);
    EXPECT_EQ(menu().countdown(), 10);
    // The second question counts from its own start.
    EXPECT_TRUE(pass(1.5).empty());
    EXPECT_EQ(pass(1.75), std::vector<std::string>{etx(T(msg::m0280) + "9 ")});
}

TEST_F(key_menu_test, QuitAnswers) {
    struct answer_case {
        const char* name;
        std::vector<std::pair<double, std::string>> keys;  // the first opens the question at 0
        std::string last_text;
        bool quits;
    };
    const answer_case cases[] = {
        {"Q Y N quits", {{0, "Q"}, {2, "Y"}, {4, "N"}}, T(msg::m0280) + "9 " + T(msg::m0300), true},
        {"q y n quits", {{0, "q"}, {0.5, "y"}, {1, "n"}}, T(msg::m0280) + T(msg::m0300), true},
        {"Q N continues", {{0, "Q"}, {0.5, "N"}}, T(msg::m0250) + T(msg::m0270), false},
        {"other keys are dropped", {{0, "q"}, {0.5, "x"}, {0.75, "p"}, {1, "n"}}, T(msg::m0250) + T(msg::m0270), false},
        {"Q Y Y continues", {{0, "Q"}, {1, "Y"}, {1.5, "Y"}}, T(msg::m0280) + T(msg::m0310), false},
        {"Q Y silence continues", {{0, "Q"}, {1, "Y"}}, T(msg::m0280) + "9 8 7 6 5 4 3 2 1 " + T(msg::m0290), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_station();
        std::vector<std::string> texts;
        std::size_t k = 0;
        for (int i = 0; i <= 120 && (i == 0 || menu().active()); ++i) {
            const double at = i * 0.25;
            std::optional<std::string> key;
            if (k < c.keys.size() && c.keys[k].first == at) key = c.keys[k++].second;
            for (auto& t : pass(at, key)) texts.push_back(std::move(t));
        }
        EXPECT_EQ(k, c.keys.size());
        EXPECT_FALSE(menu().active());
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.last_text);
        for (const auto& t : texts) EXPECT_EQ(t.find(T(msg::m0210)), std::string::npos) << "invalid-key line";
        EXPECT_EQ(stn.RUN_TCP, !c.quits);
        EXPECT_EQ(stn.STOP_DATA_MAN, c.quits);
        EXPECT_EQ(stn.EXIT_CODE, c.quits ? 0 : -1);
    }
}

// ---- Invalid keys and idle passes ----------------------------------------------

TEST_F(key_menu_test, InvalidKeyLine) {
    const std::pair<std::string, std::string> cases[] = {
        {" ", "' '"},        {"\x1b", "'\\x1b'"}, {"a", "a"},   {"~", "~"},
        {"!", "!"},          {"\t", "'\\t'"},     {"\\", "\\"}, {"Z", "z"},
        {"\xe0H", "'\\xe0h'"}, {"%", "%"},
    };
    for (const auto& [key, shown] : cases) {
        SCOPED_TRACE(shown);
        const auto texts = pass(0, key);
        EXPECT_EQ(texts, invalid_line(stn, shown));
        EXPECT_TRUE(menu().refresh_suppressed());
        EXPECT_FALSE(menu().active());
        // The suppression lasts one pass.
        EXPECT_TRUE(pass(0.1).empty());
        EXPECT_FALSE(menu().refresh_suppressed());
    }
}

TEST_F(key_menu_test, StepReportsSuppressionAndReadsTheKeySource) {
    FIXED_NOW = T0_TOKYO;
    next_key_ = "?";
    EXPECT_TRUE(menu().step());
    next_key_ = std::string();  // an empty key is no key
    EXPECT_FALSE(menu().step());
    drain(stn.PRT_Q);

    fresh_station();
    EXPECT_FALSE(menu().active());
    next_key_ = "s";
    EXPECT_FALSE(menu().step());
    EXPECT_TRUE(menu().active());
    EXPECT_EQ(menu().state(), menu_state::status_shown);
}

// ---- Time-out ---------------------------------------------------------------------

TEST_F(key_menu_test, StateCarriedPastTimeoutBySlowPassIsDropped) {
    struct timeout_case {
        std::vector<std::pair<double, std::string>> keys;
        double slow_pass;
        const char* state;
    };
    const timeout_case cases[] = {
        {{{0, "p"}}, 25, "params shown"},
        {{{0, "b"}}, 20.5, "status shown"},
        {{{0, "q"}}, 21, "quit wait"},
        {{{0, "q"}, {0.5, "y"}}, 30, "quit confirm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fresh_station();
        for (const auto& [at, key] : c.keys) pass(at, key);
        stn.DEQ_PAUSE = true;
        const std::string text = std::string("Menu state \"") + c.state + "\" timed-out";
        EXPECT_EQ(pass(c.slow_pass, "y"),
                  std::vector<std::string>{std::string(stn.style.strng) + "?? " + text + std::string(stn.style.norm)});
        const auto logged = drain(stn.LOG_Q);
        ASSERT_EQ(logged.size(), 1U);
        EXPECT_EQ(logged[0], text);
        EXPECT_FALSE(menu().active());
        EXPECT_EQ(menu().menu_begin(), 0.0);
        EXPECT_FALSE(stn.DEQ_PAUSE);
        EXPECT_TRUE(stn.RUN_TCP);
        EXPECT_EQ(stn.EXIT_CODE, -1);
    }
}

}  // namespace
}  // namespace tsn::testing
