/*
 * Checks how message texts are looked up by typed key in one language, how that language is
 * chosen, and how placeholders and real numbers become text. Small catalogues built in the tests
 * pin the lookup rules, and the station's three catalogues are then compared with literal tables
 * through the same ml_server lookup. The language tests follow the path from the command line or
 * LANG.conf through choose_app_lang to a lang_texts holding the three catalogues. Each of them
 * works in a fresh temporary directory that must exist before LANG.conf is written.
 */
#include "config/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "common/file_env.h"
#include "config/report_title.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tsn {
namespace {

// ---------------------------------------------------------------- binding

// Keys of a small catalogue of the tests' own.
struct test_msgs {};
// The catalogue is part of the key's type, so these keys cannot be mistaken for those of the
// station's catalogues.
constexpr msg_key<test_msgs> m1{"m1"};
constexpr msg_key<test_msgs> m2{"m2"};
constexpr msg_key<test_msgs> m3{"m3"};

struct bind_case {
    // Handed to ml_server as written, so letter case, blanks and a byte order mark all reach the
    // lookup.
    const char* lang;
    const char* expect_full;     // message with a default and a Japanese text
    const char* expect_partial;  // message with only a default text
};

// Two kinds of missing text behave differently. A language the catalogue does not list selects the
// default texts, while a listed language without a text for the key gives the marker !!NO_DEF!!
// and does not fall back to the default.
TEST(ml_server_test, binds_each_key_to_the_text_of_the_chosen_language) {
    ml_data<test_msgs> cat({"JA"});  // codes are lower-cased when the catalogue is made
    // The first text is the default and the second belongs to the first listed language, here ja.
    cat.add(m1, {"hello", "konnichiwa"});
    // Leaves the Japanese text out, so m2 reads as its default for "en" but as the marker for
    // "ja".
    cat.add(m2, {"only default"});
    // With no text at all, m3 gives the marker even for the default language.
    cat.add(m3, {});
    // Letter case is ignored: ja, JA and jA select Japanese. Nothing is trimmed, so ja behind a
    // blank or behind a UTF-8 byte order mark counts as an unlisted language and gives the default
    // texts, as the empty code does.
    const bind_case cases[] = {
        {"default", "hello", "only default"},
        {"ja", "konnichiwa", "!!NO_DEF!!"},
        {"JA", "konnichiwa", "!!NO_DEF!!"},
        {"jA", "konnichiwa", "!!NO_DEF!!"},
        {"en", "hello", "only default"},
        {"", "hello", "only default"},
        {" ja", "hello", "only default"},
        {"\xEF\xBB\xBFja", "hello", "only default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("lang \"") + c.lang + "\"");
        const ml_server<test_msgs> t(cat, c.lang);
        EXPECT_EQ(t[m1], c.expect_full);
        EXPECT_EQ(t[m2], c.expect_partial);
        EXPECT_EQ(t[m3], "!!NO_DEF!!");
    }
    // Leaving the language out is the same as asking for the default.
    EXPECT_EQ(ml_server<test_msgs>(cat)[m1], "hello");
}

TEST(ml_server_test, unknown_key_throws_out_of_range) {
    // A key can be built from a name the catalogue does not hold; the check comes at lookup.
    constexpr conf_key m999{"m999"};
    constexpr conf_key empty{""};
    const ml_server<conf_msgs> t(ml_conf_parser(), "ja");
    EXPECT_THROW((void)t[m999], std::out_of_range);
    EXPECT_THROW((void)t[empty], std::out_of_range);
    // Shows that the two throws come from the names and not from the catalogue or the language.
    EXPECT_NO_THROW((void)t[conf_msg::m001a]);
}

// If the first entry stayed, the Japanese lookup would give !!NO_DEF!!, since that entry holds
// only a default text.
TEST(ml_server_test, later_add_replaces_the_message) {
    ml_data<test_msgs> cat({"ja"});
    cat.add(m1, {"first"});
    cat.add(m1, {"second", "dai-ni"});
    EXPECT_EQ(ml_server<test_msgs>(cat, "ja")[m1], "dai-ni");
}

// ------------------------------------------------------------- catalogues

// Every key constant of a catalogue with its default text.
template <class Catalogue>
struct key_text {
    msg_key<Catalogue> key;
    // Compared as stored, with placeholders such as %d still unfilled.
    const char* def;
};

// The catalogue lists Japanese and holds exactly the given keys, each with
// the given default text and a Japanese text.
template <class Catalogue>
void expect_catalogue(const ml_data<Catalogue>& cat, std::span<const key_text<Catalogue>> keys) {
    EXPECT_EQ(cat.langs(), std::vector<std::string>{"ja"});
    // Together with the lookups below this shows that the two key sets are equal: an extra key in
    // the catalogue breaks the count, and a missing one makes operator[] throw std::out_of_range.
    // The given list must name each key once, since a repeated row would raise the count without
    // covering another key.
    EXPECT_EQ(cat.messages().size(), keys.size());
    for (const auto& [key, texts] : cat.messages()) {
        EXPECT_EQ(key.front(), 'm') << key;
        // A key must carry its default text and one for the single listed language.
        EXPECT_EQ(texts.size(), 2u) << key;
    }
    const ml_server<Catalogue> def(cat);
    const ml_server<Catalogue> ja(cat, "ja");
    for (const auto& k : keys) {
        SCOPED_TRACE(std::string(k.key.name()));
        EXPECT_EQ(def[k.key], k.def);
        // Only the marker is rejected, so an empty Japanese text passes. The row for m0341 needs
        // this.
        EXPECT_NE(ja[k.key], "!!NO_DEF!!");
    }
}

TEST(catalogue_test, every_key_constant_is_in_its_catalogue_with_its_default_text) {
    // An empty default such as m0340 is a real text and differs from a missing one, which would
    // read !!NO_DEF!!. Whole strings are compared, so full-width characters, double blanks and
    // trailing newlines count.
    const key_text<base_msgs> base[] = {
        {msg::m0000, "## No valid Default-schedule: check the following!                            ##"},
        {msg::m0010, "##  - TSRN_ROOT/schedule.conf …… valid Default-schedule exists?             ##"},
        {msg::m0020, "##  - APP_ROOT/sched_error.txt …… any errors?                               ##"},
        {msg::m0030, "Data Management double-start!"},
        {msg::m0040, " Data Management double-start!"},
        {msg::m0050, " Data Management start"},
        {msg::m0060, " Data Management complete [Files: %d->%d/%d, Elapsed: %.3f s]"},
        {msg::m0070, "): TCP timed-out"},
        {msg::m0120, "): Disconnected by remote peer"},
        {msg::m0140, "): tessarin does not have valid key"},
        {msg::m0150, "): Authentication fail."},
        {msg::m0160, "Overdue "},
        {msg::m0170, "Reported %d most recent communication failures"},
        {msg::m0180, "Calculated clck_adj %f exceeds the limit (ignored)"},
        {msg::m0200, " Invalid key: %s"},
        {msg::m0210, " -- Accept=[B|C|P|Q|S"},
        {msg::m0240, "(Showing Report: suppress keyin and other messages for 10 sec)"},
        {msg::m0250, "Q key pressed.  Quitting (Y/N)?  will wait 10 sec： "},
        {msg::m0260, "Timed-out (continue processing)\n"},
        {msg::m0270, " N (Cancel and continue processing)\n"},
        {msg::m0280, "Y pressed.  Cancel to quit (Y/N)?  will wait 10 sec： "},
        {msg::m0290, " Timed-out (continue processing)\n"},
        {msg::m0300, " N (Quit)\n"},
        {msg::m0310, " Y (Cancel and continue processing)\n"},
        {msg::m0320, "Reload config fail %s"},
        {msg::m0330, "Reload config complete"},
        {msg::m0340, ""},
        {msg::m0341, " overdue"},
        {msg::m0350, "!!! Internal Error/Uncaught exception"},
        {msg::m0360, "Another copy of Base Station App runs on this computer!!!"},
        {msg::m0370, "UDP: empty packet"},
        {msg::m0380, "UDP: invalid data length %d"},
        {msg::m0390, "UDP: Same date repeated"},
        {msg::m0400, "UDP: same ID %s sent from different addresses %r & %r"},
        {msg::m0410, "UDP: No valid tags.conf entry for tessarin %s"},
        {msg::m0420, "UDP: No valid keyfile for tessarin %s"},
        {msg::m0430, "UDP: %s(%s) Warning: Possible keyfile unmatch"},
        {msg::m0440, "[Press Q key to quit] "},
    };
    const key_text<conf_msgs> conf[] = {
        {conf_msg::m000, "Important"},
        {conf_msg::m001a, "# Parameter List generated %s"},
        {conf_msg::m001b, "\n"},
        {conf_msg::m002, "# (update parameters %s)\n"},
        {conf_msg::m003, "# Item              Value                         Use default\n"},
        {conf_msg::m004, "# Status Report generated %s\n"},
        {conf_msg::m005, "# Status since %s （Last update: %s）\n"},
        {conf_msg::m006, "# Overdue only"},
        {conf_msg::m007, "# Tag           ID          Last Data (Act.)     Last Data (Sched.)  Battery [V]   Next Sched.       Time remain\n"},
        {conf_msg::m008a, "Soon"},
        {conf_msg::m008b, "%s overdue"},
        {conf_msg::m009, ">>> No Overdue <<<"},
        {conf_msg::m010, "CAUTION:\n"},
        {conf_msg::m011, "+ \"Next Sched.\" is one that each tessarin recognizes\n"},
        {conf_msg::m012, "+ The Base Station sent it when received the last data from the tessarin\n"},
        {conf_msg::m013, "+ Any schedule changes after that are not reflected\n"},
        {conf_msg::m014, "# Report generated %s\n"},
        {conf_msg::m015, "# (Schedule updated %s)\n"},
        {conf_msg::m016, "# Tag              ID         Offset \"Schedule\"\n"},
        {conf_msg::m017, "use default"},
        {conf_msg::m018, "%-16s%-12s %ssec \"%s\"\n"},
        {conf_msg::m019, "%s, Invalid length\n"},
        {conf_msg::m020, "%s, File name and recorded ID different\n"},
        {conf_msg::m021, "%d, Too few elements\n"},
        {conf_msg::m022, "%d, Too many elements\n"},
        {conf_msg::m023, "%d, Duplicate Tag\n"},
        {conf_msg::m024, "%d, Duplicate ID\n"},
        {conf_msg::m025, "No ID/Tag definition,%s,\n"},
        {conf_msg::m026, "No keyfile,%s,%s\n"},
        {conf_msg::m027, "%d, Tag \"%s\" not exists\n"},
        {conf_msg::m028, "## Numerical value for DATA_SYNC is obsolete -- use 'ON' or 'OFF' instead."},
        {conf_msg::m029, "## 'SUMMARY_CSV, YES' is obsolete -- use 'FILE_TYPE, SUMMARY_CSV' instead."},
        {conf_msg::m030, "## CONF_RELOAD will not take effect because SCHED30 is DISABLEd."},
        {conf_msg::m031, "## SUMMARY_CSV will not take effect because FILE_TYPE is not CSV."},
    };
    const key_text<sched_msgs> sched[] = {
        {sched_msg::m000, "You can't use schedule type \"%s\""},
        {sched_msg::m001, "You can't use \"+\" with monthly"},
        {sched_msg::m002, "%s: Invalid \"+\" notation"},
        {sched_msg::m003, "Repeat number is zero"},
        {sched_msg::m004, "%s: Not multiple of 30 minutes"},
        {sched_msg::m005, "Zero time interval"},
        {sched_msg::m006, "Excessive elements in repeat form"},
        {sched_msg::m007, "No schedule specified"},
    };
    {
        // The trace lasts to the end of the block, so a failure names the one catalogue it belongs
        // to.
        SCOPED_TRACE("ml_tsn_base_st");
        // The template argument is spelled out because the compiler cannot deduce it through the
        // conversion from an array to std::span.
        expect_catalogue<base_msgs>(ml_tsn_base_st(), base);
    }
    {
        SCOPED_TRACE("ml_conf_parser");
        expect_catalogue<conf_msgs>(ml_conf_parser(), conf);
    }
    {
        SCOPED_TRACE("ml_sched_parser");
        expect_catalogue<sched_msgs>(ml_sched_parser(), sched);
    }
}

// Texts whose table form needs unescaping or holds unusual characters.
template <class Catalogue>
struct text_case {
    msg_key<Catalogue> key;
    const char* def;
    // Compared exactly, where expect_catalogue only asks that the text is not the marker.
    const char* ja;
};

template <class Catalogue>
void expect_texts(const ml_data<Catalogue>& cat, std::span<const text_case<Catalogue>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key.name()));
        // The temporary server lives until the comparison is done, so the text can still be read.
        EXPECT_EQ(ml_server<Catalogue>(cat)[c.key], c.def);
        EXPECT_EQ(ml_server<Catalogue>(cat, "ja")[c.key], c.ja);
    }
}

TEST(catalogue_test, texts_are_transcribed_exactly) {
    // The languages differ in more than words: m0260 has a leading blank only in Japanese, and
    // m0340 and m0341 are each empty in one of the two.
    const text_case<base_msgs> base[] = {
        {msg::m0210, " -- Accept=[B|C|P|Q|S", " -- 有効=[B|C|P|Q|S"},
        {msg::m0250, "Q key pressed.  Quitting (Y/N)?  will wait 10 sec： ",
         "Q キーが押されました。終了しますか (Y/N)?  10秒待ちます： "},
        {msg::m0260, "Timed-out (continue processing)\n", " 時間切れ (処理継続)\n"},
        {msg::m0340, "", "予定超過 "},
        {msg::m0341, " overdue", ""},
        {msg::m0010, "##  - TSRN_ROOT/schedule.conf …… valid Default-schedule exists?             ##",
         "##  - TSRN_ROOT/schedule.conf …… 正しいディフォルト設定があるか?            ##"},
    };
    // m001b is a bare newline in English but holds the end of the heading in Japanese, so m001a
    // and m001b have to be printed together, in that order.
    const text_case<conf_msgs> conf[] = {
        {conf_msg::m001b, "\n", "パラメーター一覧\n"},
        {conf_msg::m011, "+ \"Next Sched.\" is one that each tessarin recognizes\n",
         "・ 「次回予定」は個々の tessarin が現在認識しているものです\n"},
        {conf_msg::m018, "%-16s%-12s %ssec \"%s\"\n", "%-16s%-12s %s秒  \"%s\"\n"},
        {conf_msg::m005, "# Status since %s （Last update: %s）\n", "# %s 以降のステータス （最終更新: %s）\n"},
    };
    const text_case<sched_msgs> sched[] = {
        {sched_msg::m001, "You can't use \"+\" with monthly", "monthly では繰り返し指定を使えません"},
    };
    expect_texts<base_msgs>(ml_tsn_base_st(), base);
    expect_texts<conf_msgs>(ml_conf_parser(), conf);
    expect_texts<sched_msgs>(ml_sched_parser(), sched);
}

TEST(report_title_test, title_line_carries_the_version) {
    // REPORT_TITLE is the title line followed by one empty line. The console reports show
    // TITLE_LINE in a style of its own before the same two newlines, so the two forms agree only
    // while this holds.
    EXPECT_EQ(std::string(TITLE_LINE) + "\n\n", REPORT_TITLE);
    // The version is part of the literal, so a change of version has to be made here too.
    EXPECT_EQ(TITLE_LINE, "Generated by tessarin Base Station App. 3.0.4 (C) tessarin project");
}

// -------------------------------------------------------- language choice

class lang_test : public ::testing::Test {
protected:
    // Gives each test its own directory: the process id separates test programs running at the
    // same time, and the counter separates the tests within one program.
    void SetUp() override {
        // Static because googletest makes a new fixture object for each test, so an ordinary
        // member would start again at zero.
        static std::atomic<int> n{0};
        root_ = fs::temp_directory_path() /
                ("tsn_lang_" + std::to_string(platform::process_id()) + "_" + std::to_string(n++));
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Passing an error code keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write_lang(const std::string& bytes) {
        // Binary mode keeps the bytes as given, which the CR and CRLF cases depend on where text
        // mode rewrites line ends. The temporary stream closes at the end of the statement, so the
        // file is complete before it is read.
        std::ofstream(root_ / "LANG.conf", std::ios::binary) << bytes;
    }
    // The texts the station starts with; arg nullptr: started without an argument.
    lang_texts texts_for(const char* arg) {
        // The array ends in nullptr like a real argv. Without an argument the second entry is
        // nullptr too, and the count of 1 keeps it from being taken as one.
        const char* argv[] = {"tsn_base", arg, nullptr};
        return lang_texts(choose_app_lang(env_, arg != nullptr ? 2 : 1, argv, root_));
    }
    // Probes one text per catalogue. For base the empty m0341 marks Japanese, as its default text
    // is " overdue". A mix of languages is reported without stopping the test, and the result is
    // true only when all three are Japanese.
    static bool all_japanese(const lang_texts& tx) {
        const bool base = tx.base[msg::m0341].empty();
        const bool conf = tx.conf[conf_msg::m000] == "重要";
        const bool sched = tx.sched[sched_msg::m003] == "繰り返し数がゼロ";
        EXPECT_TRUE(base == conf && conf == sched) << "catalogues disagree on the language";
        return base && conf && sched;
    }
    // Plays the station's root, where choose_app_lang looks for LANG.conf.
    fs::path root_;
    file_env env_;
};

TEST_F(lang_test, language_comes_from_argument_then_lang_conf_then_default) {
    struct lang_case {
        const char* name;
        const char* arg;                  // nullptr: no argument
        std::optional<std::string> file;  // LANG.conf bytes, none: no file
        // The code as returned, with its letter case kept; ml_server ignores the case later.
        const char* code;
        bool japanese;
    };
    // An argument wins even when empty, so "" gives the default texts although LANG.conf says ja.
    // From the file only the first line counts, ended by LF, CRLF or CR and trimmed of blanks and
    // tabs. An empty first line gives an empty code and the second line is not tried. A byte order
    // mark stays in the code, which then matches no language. The invalid byte 0xFF comes back as
    // an escape, so j and that byte become the five characters j\xff.
    const lang_case cases[] = {
        {"argument wins over file", "JA", "en\n", "JA", true},
        {"argument en", "en", "ja\n", "en", false},
        {"empty argument", "", "ja\n", "", false},
        {"file ja", nullptr, "ja\n", "ja", true},
        {"file trimmed", nullptr, " \tJa  \nen\n", "Ja", true},
        {"file CRLF", nullptr, "ja\r\nen\r\n", "ja", true},
        {"file CR only", nullptr, "ja\ren\r", "ja", true},
        {"file without line break", nullptr, "ja", "ja", true},
        {"file with BOM", nullptr, "\xEF\xBB\xBFja\n", "\xEF\xBB\xBFja", false},
        {"first line empty", nullptr, "\nja\n", "", false},
        {"empty file", nullptr, "", "", false},
        {"invalid byte", nullptr, "j\xFF\n", "j\\xff", false},
        {"no file", nullptr, std::nullopt, "default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left; removing a file that does not exist is no error, so
        // the first case gets through too. Without this, "no file" would read the bytes of
        // "invalid byte".
        fs::remove(root_ / "LANG.conf");
        // An empty optional means no file and gives the code "default", while an empty string
        // writes an empty file and gives an empty code.
        if (c.file) write_lang(*c.file);
        const char* argv[] = {"tsn_base", c.arg, nullptr};
        EXPECT_EQ(choose_app_lang(env_, c.arg != nullptr ? 2 : 1, argv, root_), c.code);
        // Makes the choice a second time and builds the texts from it, so the code is also checked
        // by its effect on the catalogues.
        EXPECT_EQ(all_japanese(texts_for(c.arg)), c.japanese);
    }
}

// The word is spread over two keys: English fills m0341, with a leading blank, and Japanese fills
// m0340, with a trailing one. Printing both around another text gives the right order in either
// language.
TEST_F(lang_test, english_and_japanese_place_the_overdue_word_differently) {
    // The new directory holds no LANG.conf, so starting without an argument gives the default
    // texts.
    const lang_texts en = texts_for(nullptr);
    EXPECT_EQ(en.base[msg::m0340], "");
    EXPECT_EQ(en.base[msg::m0341], " overdue");
    const lang_texts ja = texts_for("ja");
    EXPECT_EQ(ja.base[msg::m0340], "予定超過 ");
    EXPECT_EQ(ja.base[msg::m0341], "");
}

TEST_F(lang_test, unreadable_lang_conf_is_a_file_error) {
    // A directory of that name exists but cannot be read as a file. A missing LANG.conf quietly
    // gives the default, whereas one that is there and unreadable has to raise an error.
    fs::create_directory(root_ / "LANG.conf");
    const char* argv[] = {"tsn_base", nullptr};
    EXPECT_THROW((void)choose_app_lang(env_, 1, argv, root_), fs::filesystem_error);
}

TEST_F(lang_test, two_languages_live_side_by_side) {
    // Each station (or test) holds its own texts: choosing Japanese for one
    // leaves the other's, and the texts read from it, as they were.
    const lang_texts en;
    // Held by reference while ja is made, so a change to the stored text would be seen through it;
    // a copy would hide it.
    const std::string& before = en.conf[conf_msg::m009];
    const lang_texts ja("ja");
    EXPECT_EQ(before, ">>> No Overdue <<<");
    EXPECT_EQ(en.conf[conf_msg::m009], ">>> No Overdue <<<");
    EXPECT_EQ(ja.conf[conf_msg::m009], ">>> 予定超過はありません <<<");
    // Equal addresses mean that default_texts hands out one shared set and does not build a new
    // one at each call.
    EXPECT_EQ(&default_texts().conf[conf_msg::m009], &default_texts().conf[conf_msg::m009]);
    EXPECT_EQ(default_texts().conf[conf_msg::m009], ">>> No Overdue <<<");
}

// ------------------------------------------------------------------ fill

TEST(fill_test, fills_placeholders_in_order) {
    // Width counts characters, not bytes: 計測点 takes nine bytes in UTF-8 but three places, so %-6s
    // adds three blanks. A width pads but does not cut, as toolong in %-3s shows. Inserted text is
    // not scanned again for placeholders, and a surplus argument is ignored.
    struct fill_case {
        const char* pattern;
        std::vector<msg_arg> args;
        const char* expect;
    };
    // %d cuts a real number toward zero, so -2.7 gives -2 and -0.5 gives 0 without a sign, while
    // %f also takes an integer and shows six decimals. %.3f rounds the stored binary value: 2.0625
    // is an exact tie and goes to the even 2.062, while 0.0015 is stored slightly above the tie
    // and gives 0.002.
    const fill_case cases[] = {
        {"plain", {}, "plain"},
        {"%s and %s", {std::string("a"), std::string("b")}, "a and b"},
        {"%d, Too few", {7LL}, "7, Too few"},
        {"%d", {-42LL}, "-42"},
        {"%d", {-2.7}, "-2"},
        {"%d", {-0.5}, "0"},
        {"%f", {1.5}, "1.500000"},
        {"%f", {3LL}, "3.000000"},
        {"%f", {-0.0000004}, "-0.000000"},
        {"Elapsed: %.3f s", {2.0625}, "Elapsed: 2.062 s"},
        {"%.3f", {0.0015}, "0.002"},
        {"%s", {2.55}, "2.55"},
        {"%s", {-1.0}, "-1.0"},
        {"%s", {12LL}, "12"},
        {"[%-16s|%-12s]", {std::string("tag1"), std::string("ID")}, "[tag1            |ID          ]"},
        {"[%-6s]", {std::string("計測点")}, "[計測点   ]"},
        {"[%-3s]", {std::string("toolong")}, "[toolong]"},
        {"[%5s]", {std::string("ab")}, "[   ab]"},
        {"%r & %r", {std::string("('10.0.0.1', 4000)"), std::string("None")}, "('10.0.0.1', 4000) & None"},
        {"Received %r byte", {128447LL}, "Received 128447 byte"},
        {"100%% done %s", {std::string("x")}, "100% done x"},
        {"%s", {std::string("50% off %d")}, "50% off %d"},
        {"%s", {std::string("a"), std::string("ignored")}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string got;
        // The braced list passed to fill has its length fixed in the source, so the vector is
        // spread out by its size. The default branch passes exactly two arguments; a case with
        // three would need a branch of its own.
        switch (c.args.size()) {
            case 0: got = fill(c.pattern, {}); break;
            case 1: got = fill(c.pattern, {c.args[0]}); break;
            default: got = fill(c.pattern, {c.args[0], c.args[1]}); break;
        }
        EXPECT_EQ(got, c.expect);
    }
}

TEST(fill_test, fills_catalogue_texts) {
    // node01 is padded to 12 places, then come the blank of the pattern and the leading blank of
    // the offset, which makes eight blanks before +10.
    EXPECT_EQ(fill(ml_server<conf_msgs>(ml_conf_parser())[conf_msg::m018],
                   {std::string("tag1"), std::string("node01"), std::string(" +10"), std::string("use default")}),
              "tag1            node01        +10sec \"use default\"\n");
    const ml_server<conf_msgs> ja(ml_conf_parser(), "ja");
    EXPECT_EQ(fill(ja[conf_msg::m001a], {std::string("2024-03-31 02:30:00")}) + ja[conf_msg::m001b],
              "# 2024-03-31 02:30:00 に作成したパラメーター一覧\n");
    // 1.2345 has no exact binary form and is stored slightly below, so three decimals give 1.234.
    EXPECT_EQ(fill(ml_server<base_msgs>(ml_tsn_base_st())[msg::m0060], {3LL, 2LL, 5LL, 1.2345}),
              " Data Management complete [Files: 3->2/5, Elapsed: 1.234 s]");
}

// A bad pattern or argument has to end in std::invalid_argument, not in a partly filled text.
TEST(fill_test, malformed_patterns_and_mismatched_arguments_throw) {
    struct bad_case {
        const char* pattern;
        std::vector<msg_arg> args;
    };
    // One argument is too few for two %s, text is not taken as a number, and infinity has no
    // integer form. An unknown conversion and a pattern that ends inside a placeholder are
    // refused, as are a precision of 12 and a width of 99999.
    const bad_case cases[] = {
        {"%s %s", {std::string("one")}},
        {"%d", {std::string("text")}},
        {"%f", {std::string("text")}},
        {"%d", {std::numeric_limits<double>::infinity()}},
        {"%x", {1LL}},
        {"trailing %", {}},
        {"%-", {1LL}},
        {"%.12f", {1.0}},
        {"%99999s", {std::string("x")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The cases hold no argument or one, so these two branches cover them.
        if (c.args.empty()) {
            EXPECT_THROW(fill(c.pattern, {}), std::invalid_argument);
        } else {
            EXPECT_THROW(fill(c.pattern, {c.args[0]}), std::invalid_argument);
        }
    }
}

TEST(real_text_test, shortest_round_trip_with_a_digit_after_the_point_or_an_exponent) {
    struct real_case {
        double v;
        const char* expect;
    };
    // The text has as few digits as still read back to the same double. Whole numbers keep a .0
    // and zero keeps its sign. 1e15 and 0.0001 are still written out, while 1e16 and 0.00001
    // switch to an exponent, padded to two digits as in 1e-05.
    const real_case cases[] = {
        {2.55, "2.55"},
        {-1.0, "-1.0"},
        {0.1, "0.1"},
        {1.1, "1.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e22, "1e+22"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        const std::string t = real_text(c.v);
        if (c.expect != nullptr) {
            // Comparing texts also works for NaN, which does not equal itself as a number, and
            // tells -0.0 from 0.0.
            EXPECT_EQ(t, c.expect);
        } else {
            EXPECT_EQ(std::strtod(t.c_str(), nullptr), c.v) << t;
        }
    }
}

}  // namespace
}  // namespace tsn
