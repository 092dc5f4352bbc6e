/*
 * Checks how station parameters are loaded from app_root.conf and an optional private/debug.conf,
 * from raw bytes to typed values, console lines, findings and exceptions. The fixture moves into a
 * fresh folder; a test writes the files with write_conf, builds an app_root_class, mostly through
 * load, and then compares getters and the console lines gathered in out_. The order matters, since
 * a load sees only what is on disk by then and load empties out_ first. The last two suites need
 * no files: they call param_value_text and parse_param_line directly.
 */
#include "config/app_params.h"
#include "common/file_env.h"
#include "config/messages.h"

#include <gtest/gtest.h>

#include "unprivileged.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/messages.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tsn {
namespace {

using lines = std::vector<std::string>;

// The three console lines of an obsolete-setting warning.
lines obsolete(conf_key key) { return {"", COLOUR_STYLES.paint(tone::blfg, default_texts().conf[key]), ""}; }

// Lets a table row put its expected console output together from blocks, such as an
// obsolete-setting warning followed by the settings in force. The left side is taken by value, so
// the shared blocks stay unchanged.
lines operator+(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test runs in a fresh folder of its own, which is also the working
// directory, so that relative application folders land inside it.
class app_params_test : public ::testing::Test {
protected:
    void SetUp() override {
        // One counter serves all tests of the fixture within a process, and the process id
        // separates test programs that run at the same time, so two tests do not meet in one
        // folder.
        static std::atomic<int> n{0};
        dir_ = fs::temp_directory_path() / ("tsn_params_" + std::to_string(platform::process_id()) + "_" + std::to_string(n++));
        fs::create_directories(dir_ / "TSRN_ROOT");
        // The old working directory has to be read before the change, as TearDown has no other way
        // back to it.
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leave the folder before deleting it: some platforms refuse to remove a directory that is
        // a process's current one. The error code overload keeps a failed clean-up from throwing
        // and failing the test.
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path root() const { return dir_ / "TSRN_ROOT"; }

    // Takes a path relative to TSRN_ROOT and creates its parent, so private/debug.conf needs no
    // preparation.
    void write(const fs::path& rel, const std::string& bytes) {
        const fs::path p = root() / rel;
        fs::create_directories(p.parent_path());
        // Binary mode keeps line ends as given, which the line-break tests depend on; text mode
        // would change "\n" on Windows. The temporary stream is closed at the end of the
        // statement, so the file is complete before a load reads it.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Sets up both parameter files for the next load. Without a second argument there is no
    // debug.conf at all, which differs from passing an empty string: that writes an empty file.
    void write_conf(const std::string& bytes, std::optional<std::string> debug = std::nullopt) {
        // Table tests call this again and again in one folder, so a debug.conf of the previous row
        // must go, or its lines would be added to this row's parameters. Removing a file that is
        // not there is no error.
        fs::remove(root() / "private" / "debug.conf");
        write("app_root.conf", bytes);
        if (debug) write(fs::path("private") / "debug.conf", *debug);
    }

    // Builds the parameters from the files now on disk, in the mode that creates a missing
    // application folder. An exception passes on to the caller, and out_ then holds the console
    // lines shown before the failure.
    app_root_class load() {
        out_.clear();
        return app_root_class(fs_, tx_, root(), [this](std::string_view l) { out_.emplace_back(l); }, app_folder::create,
                              COLOUR_STYLES);
    }

    fs::path dir_;
    fs::path old_cwd_;
    file_env fs_;
    // Passed to the loads for their warning texts. A test that wants another language replaces it
    // before loading.
    lang_texts tx_;
    // Console lines of the latest load, without line ends.
    lines out_;
};

const std::string BASE = "APP_ROOT, app\nDATA_GEN, 3\n";

// The special and test settings in force, as the console shows them.
const std::string SPECIAL_TSN = COLOUR_STYLES.paint(tone::grbg, "** Special Setting: file_type tsn **");
const std::string SPECIAL_SUMMARY = COLOUR_STYLES.paint(tone::grbg, "** Special Setting: summary_csv yes **");
const std::string TEST_NO_SCHED30 = COLOUR_STYLES.paint(tone::blfg, "** Test Setting: sched30 disabled **");
// This line appears only in verbose mode, and then even for the default offset of 10. The sched30
// line above is shown without verbose as well.
const std::string TEST_OFFSET_10 = COLOUR_STYLES.paint(tone::blfg, "** Test Setting: sched_offset 10 **");

// ------------------------------------------------------------ accepted lines

TEST_F(app_params_test, each_rule_converts_and_stores_its_value) {
    struct accept_case {
        const char* line;  // added after BASE
        const char* name;
        // Compared with the output of param_value_text, so flags read "True" or "False" and a
        // whole real keeps its fraction, as in "2.0".
        const char* value_text;
        lines console;  // after the parameter list, when verbose
    };
    // Rows pin the conversions. A number for DATA_SYNC means off when 0 and on otherwise, even for
    // -1, and brings the obsolete warning. A '#' ends the line even inside a value, so
    // "app\base#1" gives "app\base". Items after the second are dropped: "15, 45" gives ['15'],
    // while "05 35", split at white space, gives two entries.
    const accept_case cases[] = {
        {"DATA_SYNC, 0", "data_sync", "off", obsolete(conf_msg::m028)},
        {"DATA_SYNC, 2", "data_sync", "on", obsolete(conf_msg::m028)},
        {"DATA_SYNC, -1", "data_sync", "on", obsolete(conf_msg::m028)},
        {"data_sync, OFF_APP_ONLY", "data_sync", "off_app_only", {}},
        {"Data_Sync, Off", "data_sync", "off", {}},
        {"FILE_TYPE, Summary_CSV+TSN", "file_type", "summary_csv+tsn", {}},
        {"FILE_TYPE, CSV", "file_type", "csv", {}},
        {"SCHED_OFFSET, 0", "sched_offset", "0", {}},
        {"SCHED_OFFSET, 60", "sched_offset", "60", {}},
        {"SCHED_OFFSET, +7", "sched_offset", "7", {}},
        {"CLKCAL_MINUTE, 1", "clkcal_minute", "1", {}},
        {"CLKCAL_MINUTE, 1440", "clkcal_minute", "1440", {}},
        {"SESSION_MAX, 5", "session_max", "5", {}},
        {"SESSION_MAX, 3600", "session_max", "3600", {}},
        {"HTTP_LISTEN, OFF", "http_listen", "off", {}},
        {"HTTP_LISTEN, 127.0.0.2:8080", "http_listen", "127.0.0.2:8080", {}},
        {"HTTP_LISTEN, 127.255.0.1:1", "http_listen", "127.255.0.1:1", {}},
        {"HTTP_TOKEN_FILE, private/web.token", "http_token_file", "private/web.token", {}},
        {"AWTH_MAX_SEC, -5", "awth_max_sec", "-5", {}},
        {"CONF_RELOAD, 05 35", "conf_reload", "['05', '35']", {}},
        {"CONF_RELOAD,  05 \t 35  ", "conf_reload", "['05', '35']", {}},
        {"CONF_RELOAD, 5", "conf_reload", "['5']", {}},
        {"CONF_RELOAD,", "conf_reload", "[]", {}},
        {"CONF_RELOAD, 15, 45", "conf_reload", "['15']", {}},
        {"Lowbatt, 2.6", "lowbatt", "2.6", {}},
        {"K_CLK_DLY, -.5", "k_clk_dly", "-0.5", {}},
        {"K_CLK_DLY, 1e-1", "k_clk_dly", "0.1", {}},
        {"CLK_ADJ_MAX, 2", "clk_adj_max", "2.0", {}},
        {"VERBOSE, Yes", "verbose", "True", {"", TEST_OFFSET_10}},
        {"CONLOG, YES", "conlog", "True", {}},
        {"TDUMP, yes", "tdump", "True", {}},
        {"SAVE_ALL, yes", "save_all", "True", {}},
        {"SCHED30, DISABLE", "sched30", "False", {"", TEST_NO_SCHED30}},
        {"SUMMARY_CSV, yes", "summary_csv", "True",
         obsolete(conf_msg::m029) + lines{"", SPECIAL_SUMMARY}},
        {"APP_ROOT,", "app_root", "", {}},
        {"APP_ROOT, app\\base#1", "app_root", "app\\base", {}},
        {"APP_ROOT, x, y, z", "app_root", "x", {}},
        {"DATA_GEN, 5 # keep five", "data_gen", "5", {}},
        {"DATA_GEN, 0", "data_gen", "0", {}},
        {"  data_gen  ,  7  ", "data_gen", "7", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The row follows BASE, so "DATA_GEN, 5 # keep five" replaces the 3 given there.
        write_conf(BASE + c.line + "\n");
        const app_root_class p = load();
        EXPECT_EQ(param_value_text(p.get(c.name)), c.value_text);
        // Explicit means given in a file, not different from the default: "FILE_TYPE, CSV" sets
        // what would apply anyway and still counts.
        EXPECT_TRUE(p.is_explicit(c.name));
        lines got = out_;
        // A verbose load prints a heading and one line per parameter before its warnings. With 25
        // parameters that makes 26 lines to cut, and what is left can be compared with the row.
        // This relies on the list coming first and being complete.
        if (p.get_verbose()) got.erase(got.begin(), got.begin() + 1 + static_cast<std::ptrdiff_t>(param_table().size()));  // the parameter list
        EXPECT_EQ(got, c.console);
    }
}

TEST_F(app_params_test, defaults_apply_to_every_parameter_not_given) {
    write_conf(BASE);
    const app_root_class p = load();
    EXPECT_TRUE(out_.empty());
    for (const auto& spec : param_table()) {
        SCOPED_TRACE(spec.name);
        // A table entry without a default is a required parameter. BASE gives exactly those, so
        // here being explicit and being required must coincide.
        const bool required = !spec.default_value.has_value();
        EXPECT_EQ(p.is_explicit(spec.name), required);
        if (!required) {
            // This shows only that get agrees with the table. The literal values further down pin
            // the defaults themselves, so a changed default in the table is noticed there.
            EXPECT_EQ(p.get(spec.name), *spec.default_value);
        }
    }
    // Fails when a parameter is added or removed, as a reminder that the checks of single values
    // below need the same change.
    EXPECT_EQ(param_table().size(), 25u);
    EXPECT_EQ(p.get_data_sync(), "on");
    // The effective type can differ from file_type, but only through summary_csv, which is off
    // here.
    EXPECT_EQ(p.get_effective_file_type(), "csv");
    EXPECT_TRUE(p.get_sched30());
    EXPECT_EQ(p.get_sched_offset(), 10);
    EXPECT_EQ(p.get_k_clk_dly(), -1.0);
    EXPECT_EQ(p.get_use_init_us(), 1);
    EXPECT_EQ(p.get_awth_min_sec(), 60);
    EXPECT_EQ(p.get_awth_max_sec(), 3600);
    EXPECT_EQ(p.get_awth_intvl_ratio(), 0.1);
    EXPECT_EQ(p.get_clk_adj_max(), 1.1);
    EXPECT_EQ(p.get_clk_adj_min(), 0.9);
    EXPECT_EQ(p.get_conf_reload(), (lines{"15", "45"}));
    EXPECT_FALSE(p.get_verbose());
    EXPECT_FALSE(p.get_tdump());
    EXPECT_EQ(p.get_lowbatt(), 2.55);
    EXPECT_FALSE(p.get_save_all());
    EXPECT_EQ(p.get_clkcal_minute(), 3);
    EXPECT_EQ(p.get_session_max(), 30);
    // An assertion that ends the test, because the next lines dereference the optional.
    ASSERT_TRUE(p.get_http_listen().has_value());
    EXPECT_EQ(p.get_http_listen()->host, "127.0.0.1");
    EXPECT_EQ(p.get_http_listen()->port, 14680);
    EXPECT_EQ(p.get_http_token_file(), "");
    // With no token file named the path is empty, and not TSRN_ROOT joined with an empty name,
    // which would be a real folder.
    EXPECT_TRUE(p.http_token_path().empty());
    EXPECT_EQ(p.get_data_gen(), 3);
    EXPECT_EQ(p.get_app_root(), "app");
}

TEST_F(app_params_test, the_web_service_listens_elsewhere_only_with_a_token_file) {
    write_conf(BASE + "HTTP_LISTEN, 0.0.0.0:14680\nHTTP_TOKEN_FILE, private/web.token\n");
    const app_root_class p = load();
    EXPECT_EQ(p.get_http_listen()->host, "0.0.0.0");
    EXPECT_EQ(p.http_token_path(), root() / "private" / "web.token") << "a relative path is taken against TSRN_ROOT";
    // "off" is reported as an empty optional, which a caller can tell from the default address
    // that applies when the line is left out.
    write_conf(BASE + "HTTP_LISTEN, off\n");
    EXPECT_FALSE(load().get_http_listen().has_value());
}

TEST_F(app_params_test, generic_lookup_takes_any_case_and_fails_for_unknown_names) {
    // DISABLE stores false, so this line tells whether is_explicit looks at presence or at the
    // value.
    write_conf(BASE + "SCHED30, disable\n");
    const app_root_class p = load();
    EXPECT_EQ(p.get("LowBatt"), param_value{2.55});
    EXPECT_TRUE(p.is_explicit("SCHED30"));  // present although false
    EXPECT_EQ(p.get("sched30"), param_value{false});
    try {
        (void)p.get("NoSuch");
        FAIL() << "lookup of an unknown name succeeded";
    } catch (const param_error& e) {
        // The text repeats the name as the caller wrote it, capitals included, although the lookup
        // itself ignores case.
        EXPECT_STREQ(e.what(), "No parameter available for the name NoSuch");
    }
}

// ------------------------------------------------------------------ failures

enum class fails { param, number, file };

TEST_F(app_params_test, bad_lines_fail_with_their_texts) {
    struct fail_case {
        const char* name;
        std::string conf;
        std::optional<std::string> debug;
        // Chooses which catch branch below must be reached. The number and file kinds leave text
        // empty, since their wording is not compared here.
        fails kind;
        std::string text;  // exact what() for param failures
        lines console;
    };
    // Messages quote the line after its comment and outer blanks are gone: "  Foo , 1  # note" is
    // reported as "Foo , 1". In "neither", the verbose list prints its heading and then stops at
    // app_root, its first entry, which is missing. In "lines joined across files" the first file
    // has no final line break, so the value read is "2VERBOSE", which is no number.
    const fail_case cases[] = {
        {"flag off", BASE + "VERBOSE, no\n", {}, fails::param, "Invalid value for the parameter VERBOSE, no", {}},
        {"sched30 enable", BASE + "SCHED30, enable\n", {}, fails::param, "Invalid value for the parameter SCHED30, enable", {}},
        {"save_all off", BASE + "SAVE_ALL, off\n", {}, fails::param, "Invalid value for the parameter SAVE_ALL, off", {}},
        {"offset 61", BASE + "SCHED_OFFSET, 61\n", {}, fails::param, "Invalid value for the parameter SCHED_OFFSET, 61", {}},
        {"offset -1", BASE + "SCHED_OFFSET, -1\n", {}, fails::param, "Invalid value for the parameter SCHED_OFFSET, -1", {}},
        {"clkcal 0", BASE + "CLKCAL_MINUTE, 0  # none\n", {}, fails::param, "Invalid value for the parameter CLKCAL_MINUTE, 0", {}},
        {"session 4 s", BASE + "SESSION_MAX, 4\n", {}, fails::param, "Invalid value for the parameter SESSION_MAX, 4", {}},
        {"listen on a name", BASE + "HTTP_LISTEN, localhost:80\n", {}, fails::param, "Invalid value for the parameter HTTP_LISTEN, localhost:80", {}},
        {"listen without port", BASE + "HTTP_LISTEN, 127.0.0.1\n", {}, fails::param, "Invalid value for the parameter HTTP_LISTEN, 127.0.0.1", {}},
        {"listen port 0", BASE + "HTTP_LISTEN, 127.0.0.1:0\n", {}, fails::param, "Invalid value for the parameter HTTP_LISTEN, 127.0.0.1:0", {}},
        {"listen port too big", BASE + "HTTP_LISTEN, 127.0.0.1:65536\n", {}, fails::param, "Invalid value for the parameter HTTP_LISTEN, 127.0.0.1:65536", {}},
        {"listen part 256", BASE + "HTTP_LISTEN, 127.0.0.256:80\n", {}, fails::param, "Invalid value for the parameter HTTP_LISTEN, 127.0.0.256:80", {}},
        {"listen leading zero", BASE + "HTTP_LISTEN, 127.0.0.01:80\n", {}, fails::param, "Invalid value for the parameter HTTP_LISTEN, 127.0.0.01:80", {}},
        {"listen elsewhere without a token", BASE + "HTTP_LISTEN, 0.0.0.0:14680\n", {}, fails::param,
         "Invalid value for the parameter HTTP_LISTEN, 0.0.0.0:14680: an address other than loopback (127.x.x.x) needs "
         "HTTP_TOKEN_FILE", {}},
        {"listen on a site address without a token", BASE + "HTTP_LISTEN, 192.168.1.5:8080\nHTTP_TOKEN_FILE,\n", {}, fails::param,
         "Invalid value for the parameter HTTP_LISTEN, 192.168.1.5:8080: an address other than loopback (127.x.x.x) needs "
         "HTTP_TOKEN_FILE", {}},
        {"file type", BASE + "FILE_TYPE, xml\n", {}, fails::param, "Invalid value for the parameter FILE_TYPE, xml", {}},
        {"data sync word", BASE + "DATA_SYNC, sometimes\n", {}, fails::param, "Invalid value for the parameter DATA_SYNC, sometimes", {}},
        {"summary no", BASE + "SUMMARY_CSV, no\n", {}, fails::param, "Invalid value for the parameter SUMMARY_CSV, no", obsolete(conf_msg::m029)},
        {"one item", BASE + "VERBOSE\n", {}, fails::param, "Not enough items which should be 2: VERBOSE", {}},
        {"unknown", BASE + "  Foo , 1  # note\n", {}, fails::param, "Invalid parameter Foo , 1", {}},
        {"bom", "\xEF\xBB\xBF" + BASE, {}, fails::param, "Invalid parameter \xEF\xBB\xBF" "APP_ROOT, app", {}},
        {"bom before comment", "\xEF\xBB\xBF# params\n" + BASE, {}, fails::param,
         "Not enough items which should be 2: \xEF\xBB\xBF", {}},
        {"undecodable key", "APP_ROOT\xFF, x\n", {}, fails::param, "Invalid parameter APP_ROOT\\xff, x", {}},
        {"no app_root", "DATA_GEN, 3\n", {}, fails::param, "No parameter available for the name app_root", {}},
        {"neither", "VERBOSE, yes\n", {}, fails::param, "No parameter available for the name app_root",
         {"List of parameters"}},
        {"no data_gen", "APP_ROOT, app\n", {}, fails::param, "No parameter available for the name data_gen", {}},
        {"empty file", "", {}, fails::param, "No parameter available for the name app_root", {}},
        {"comments only", "# a\n\n   \n#\r\n", {}, fails::param, "No parameter available for the name app_root", {}},
        {"offset 1.5", BASE + "SCHED_OFFSET, 1.5\n", {}, fails::number, "", {}},
        {"gen empty", BASE + "DATA_GEN,\n", {}, fails::number, "", {}},
        {"gen huge", BASE + "DATA_GEN, 99999999999999999999\n", {}, fails::number, "", {}},
        {"real word", BASE + "LOWBATT, abc\n", {}, fails::number, "", {}},
        {"real inf", BASE + "LOWBATT, inf\n", {}, fails::number, "", {}},
        {"real overflow", BASE + "LOWBATT, 1e999\n", {}, fails::number, "", {}},
        {"real underflow", BASE + "LOWBATT, 1e-999\n", {}, fails::number, "", {}},
        {"real exponent without digits", BASE + "LOWBATT, 2e\n", {}, fails::number, "", {}},
        {"real lone sign", BASE + "LOWBATT, -\n", {}, fails::number, "", {}},
        {"lines joined across files", BASE + "LOWBATT, 2", std::string("VERBOSE, yes\n"), fails::number, "", {}},
        {"debug fails too", BASE, std::string("VERBOSE, no\n"), fails::param, "Invalid value for the parameter VERBOSE, no", {}},
        {"app_root names a file", "APP_ROOT, blocker\nDATA_GEN, 1\n", {}, fails::file, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.conf, c.debug);
        // The relative name lands in the test folder, where "APP_ROOT, blocker" also points. A
        // regular file in that place keeps the application folder from being created.
        if (c.kind == fails::file) std::ofstream("blocker") << "x";  // a file in the working folder
        // param_number_error is caught first because it is also a param_error; the findings test
        // below catches both kinds through the latter. In the opposite order, number failures
        // would be taken for plain ones.
        try {
            (void)load();
            // Does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "construction succeeded";
        } catch (const param_number_error&) {
            EXPECT_EQ(c.kind, fails::number);
        } catch (const param_error& e) {
            EXPECT_EQ(c.kind, fails::param);
            // Whole texts are compared, so a change of wording in the loader has to be made here
            // as well.
            EXPECT_EQ(e.what(), c.text);
        } catch (const fs::filesystem_error&) {
            EXPECT_EQ(c.kind, fails::file);
        }
        // Checked after the throw, because warnings reach the console before the failure does:
        // "SUMMARY_CSV, no" is warned about as obsolete and then rejected.
        EXPECT_EQ(out_, c.console);
    }
}

// Every line is checked, not only those up to the first rejected one: each
// finding names its file and line, a rejected value the values it may take.
// The construction still fails, with the first rejected line's text, and
// shows no warning of a line after it.
TEST_F(app_params_test, every_line_is_checked_and_the_first_rejected_one_fails) {
    struct collect_case {
        const char* name;
        std::string conf;
        std::optional<std::string> debug;
        lines found;       // shown findings, in order
        const char* fails; // what() of the failure, or null when it loads
    };
    const std::string bom_text = "the file begins with a byte-order mark (bytes ef bb bf), which is read as part of "
                                 "its first line: save the file without it";
    // Line numbers start at 3 after BASE. Byte positions count from 1 and comments are checked
    // too: in "# caf" followed by e9, a blank and ff, the bad bytes are 6 and 8. A missing
    // required parameter has no line to point to, so only the file is named. A byte-order mark
    // spoils the APP_ROOT line, so that row expects the missing parameter as a second finding.
    const collect_case cases[] = {
        {"three rejected lines", BASE + "FILE_TYPE, cvs\nSAVE-ALL, yes\nVERBOSE, no\n", {},
         {"app_root.conf:3: Invalid value for the parameter FILE_TYPE, cvs (allowed: tsn, csv, summary_csv, "
          "summary_csv+tsn)",
          "app_root.conf:4: Invalid parameter SAVE-ALL, yes",
          "app_root.conf:5: Invalid value for the parameter VERBOSE, no (allowed: yes; leave the line out for no)"},
         "Invalid value for the parameter FILE_TYPE, cvs"},
        {"extra items are taken as the value and a finding", BASE + "LOWBATT, 2,4\nCONF_RELOAD, 15, 45\n", {},
         {"app_root.conf:3: LOWBATT, 2,4: more than two items; the value 2.0 is taken and \"4\" is ignored",
          "app_root.conf:4: CONF_RELOAD, 15, 45: more than two items; the value ['15'] is taken and \"45\" is ignored"},
         nullptr},
        {"debug.conf counts its own lines", BASE + "LOWBATT, 2.6\n", std::string("SCHED_OFFSET, x\n# ok\nDATA_SYNC, 0\n"),
         {"private/debug.conf:1: Not a whole number for the parameter SCHED_OFFSET, x (allowed: a whole number from 0 "
          "to 60)",
          "private/debug.conf:3: " + default_texts().conf[conf_msg::m028]},
         "Not a whole number for the parameter SCHED_OFFSET, x"},
        {"a line joined across the files is the first file's", BASE + "LOWBATT, 2", std::string("X\nTDUMP, on\n"),
         {"app_root.conf:3: Not a real number for the parameter LOWBATT, 2X (allowed: a number such as 2.55)",
          "private/debug.conf:1: Invalid value for the parameter TDUMP, on (allowed: yes; leave the line out for no)"},
         "Not a real number for the parameter LOWBATT, 2X"},
        {"byte-order mark", "\xEF\xBB\xBF" + BASE, {},
         {"app_root.conf:1: Invalid parameter \xEF\xBB\xBF" "APP_ROOT, app; " + bom_text,
          "app_root.conf: No parameter available for the name app_root (a required parameter: add a line \"APP_ROOT, "
          "...\")"},
         "Invalid parameter \xEF\xBB\xBF" "APP_ROOT, app"},
        {"bytes that are not UTF-8", BASE + "# caf\xe9 \xff\n", {},
         {"app_root.conf:3: byte 6 of the line (0xe9) is not UTF-8 and is read as \\xe9; save the file as UTF-8",
          "app_root.conf:3: byte 8 of the line (0xff) is not UTF-8 and is read as \\xff; save the file as UTF-8"},
         nullptr},
        {"both required parameters missing", "LOWBATT, 2.6\n", {},
         {"app_root.conf: No parameter available for the name app_root (a required parameter: add a line \"APP_ROOT, "
          "...\")",
          "app_root.conf: No parameter available for the name data_gen (a required parameter: add a line \"DATA_GEN, "
          "...\")"},
         "No parameter available for the name app_root"},
        {"no findings", BASE + "LOWBATT, 2.6  # volts\n", {}, {}, nullptr},
    };
    // Made in advance, since a missing application folder is a finding of its own and would turn
    // up in the rows that load.
    fs::create_directories(dir_ / "app");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.conf, c.debug);
        // Lives outside the object under construction, so that what was gathered is still there
        // after the constructor has thrown.
        load_findings found;
        std::optional<std::string> failure;
        try {
            out_.clear();
            const app_root_class p(fs_, tx_, root(), [this](std::string_view l) { out_.emplace_back(l); },
                                   app_folder::create, COLOUR_STYLES, &found);
            // Just one row has a name that starts this way. It proves that the values named in the
            // findings are the ones stored: "LOWBATT, 2,4" loads as 2.0.
            if (std::string_view(c.name).starts_with("extra")) {
                EXPECT_EQ(p.get_lowbatt(), 2.0);
                EXPECT_EQ(p.get_conf_reload(), std::vector<std::string>{"15"});
            }
        } catch (const param_error& e) {
            // Takes number failures too, whose texts are compared in this test, unlike in the one
            // before.
            failure = e.what();
        }
        // Both sides use the same placeholder for success. A row that loads then compares equal,
        // no string is made from a null pointer, and a mismatch reads clearly in the log.
        EXPECT_EQ(failure.value_or("(loads)"), c.fails != nullptr ? c.fails : "(loads)");
        lines shown;
        // The order is compared as well: findings of app_root.conf come before those of
        // private/debug.conf, and missing parameters come last.
        for (const config_finding& f : found.found) shown.push_back(f.shown());
        EXPECT_EQ(shown, c.found);
        // The warning of a line after the first rejected one is a finding, not a console line.
        if (c.debug && c.debug->find("DATA_SYNC, 0") != std::string::npos) {
            EXPECT_EQ(out_, lines{});
        }
    }
}

// A start creates a missing application folder: that is a finding, with the
// folder's absolute path, so that a mistyped share path is seen. A reload
// creates nothing and fails instead.
TEST_F(app_params_test, a_missing_application_folder_is_a_finding_with_its_path) {
    write_conf("APP_ROOT, " + (dir_ / "share" / "app").string() + "\nDATA_GEN, 1\n");
    // Loads once in the given mode and returns only the findings. Console output is thrown away,
    // and a failed load would end the test with its exception.
    const auto shown = [this](app_folder folder) {
        load_findings found;
        (void)app_root_class(fs_, tx_, root(), [](std::string_view) {}, folder, PLAIN_STYLES, &found);
        lines out;
        for (const config_finding& f : found.found) out.push_back(f.shown());
        return out;
    };
    // This must be the first of the three loads. It reports the absent folder and creates it with
    // its parent "share", and the two later calls expect no finding just because the folder is
    // there by then.
    EXPECT_EQ(shown(app_folder::create),
              lines{"app_root.conf:1: the application folder " + (dir_ / "share" / "app").string() +
                    " (APP_ROOT) does not exist: a start creates it with all missing parents; if APP_ROOT names a "
                    "share, mount it first, else correct APP_ROOT if it is mistyped"});
    EXPECT_TRUE(fs::is_directory(dir_ / "share" / "app"));
    EXPECT_EQ(shown(app_folder::create), lines{});
    // With the folder in place, the mode that creates nothing loads without an exception and
    // without a finding.
    EXPECT_EQ(shown(app_folder::must_exist), lines{});
}

// Nothing is written first: SetUp makes TSRN_ROOT but no app_root.conf, so the load stops at
// opening the file.
TEST_F(app_params_test, missing_parameter_file_is_a_file_error) {
    try {
        (void)load();
        FAIL() << "construction succeeded";
    } catch (const fs::filesystem_error& e) {
        // Comparing with std::errc goes through the portable error condition, so a platform's own
        // code for a missing file matches too.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(app_params_test, unreadable_parameter_file_is_access_denied) {
    write_conf(BASE);
    // Takes away all access, the owner's included. That alone does not stop a superuser on POSIX
    // systems, which is why the load runs with lower rights below.
    fs::permissions(root() / "app_root.conf", fs::perms::none);
    // Opens the test folder to other users, so that the lowered process can get through it and the
    // refusal comes from the file itself.
    fs::permissions(dir_, fs::perms::all);
    // 0: denied as expected; 1: read although denied; 2: other failure.
    const int rc = tsn::testing::run_unprivileged([&]() -> int {
        try {
            // The outcome is handed back as a number and judged by the caller, rather than by test
            // macros inside the callback.
            app_root_class p(fs_, tx_, root(), [](std::string_view) {});
            return 1;
        } catch (const fs::filesystem_error& e) {
            return e.code() == std::errc::permission_denied ? 0 : 2;
        }
    });
    // Without the change of user the result would say nothing about permissions, so the test is
    // skipped, not failed.
    if (rc == -1) GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(rc, 0);
}

// ------------------------------------------------------ file and line rules

TEST_F(app_params_test, line_breaks_of_every_kind_separate_lines) {
    // Four spellings of the same three settings: "\r\n", a lone "\r", a mix without a final break,
    // and one with blank lines and undecodable bytes in a comment. All must give the same values,
    // so neither the kind of break nor a bad byte in a comment changes what is loaded.
    const char* files[] = {
        "APP_ROOT, app\r\nDATA_GEN, 3\r\nLOWBATT, 2.6\r\n",
        "APP_ROOT, app\rDATA_GEN, 3\rLOWBATT, 2.6\r",
        "APP_ROOT, app\nDATA_GEN, 3\r\nLOWBATT, 2.6",
        "APP_ROOT, app # \xFF\xFE comment\n\n\nDATA_GEN, 3\n\t\nLOWBATT, 2.6\n",
    };
    for (const char* f : files) {
        SCOPED_TRACE(f);
        write_conf(f);
        const app_root_class p = load();
        EXPECT_EQ(p.get_app_root(), "app");
        EXPECT_EQ(p.get_data_gen(), 3);
        EXPECT_EQ(p.get_lowbatt(), 2.6);
    }
}

TEST_F(app_params_test, debug_file_follows_the_parameter_file) {
    struct debug_case {
        const char* name;
        std::string conf;
        std::string debug;
        long long gen;
        double lowbatt;
        bool verbose;
    };
    // The files are read as one stream. "LOWBATT, 2" without a line break followed by "5" becomes
    // "LOWBATT, 25", hence 25.0, while DATA_GEN goes from 3 to 4 to 5 as later lines replace
    // earlier ones. An empty debug.conf changes nothing.
    const debug_case cases[] = {
        {"later value wins", BASE + "DATA_GEN, 4\n", "DATA_GEN, 5\nVERBOSE, yes\n", 5, 2.55, true},
        {"last line continues", BASE + "LOWBATT, 2", "5\n", 3, 25.0, false},
        {"empty debug file", BASE, "", 3, 2.55, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.conf, c.debug);
        const app_root_class p = load();
        EXPECT_EQ(p.get_data_gen(), c.gen);
        EXPECT_EQ(p.get_lowbatt(), c.lowbatt);
        EXPECT_EQ(p.get_verbose(), c.verbose);
        // The row that turns verbose on is also the only one that mentions it, so one expected
        // flag covers the value and its presence.
        EXPECT_EQ(p.is_explicit("verbose"), c.verbose);
    }
}

TEST_F(app_params_test, very_long_lines_are_read_whole) {
    // Lengths far above usual line buffers: a reader that cut lines into pieces would take the
    // tail of this comment for a setting and reject it.
    const std::string long_comment = "# " + std::string(300000, 'x') + "\n";
    const std::string long_value(100000, '7');
    // The blanks after "yes" must be trimmed away over their full length, or the flag would be
    // rejected as an unknown word.
    write_conf(long_comment + BASE + "TDUMP, yes" + std::string(200000, ' ') + "\n");
    EXPECT_TRUE(load().get_tdump());

    write_conf(BASE + "FILE_TYPE, " + long_value + "\n");
    try {
        (void)load();
        FAIL() << "construction succeeded";
    } catch (const param_error& e) {
        // The rejected value appears in the message uncut, all 100000 digits of it.
        EXPECT_EQ(e.what(), "Invalid value for the parameter FILE_TYPE, " + long_value);
    }
    // The same digits as a whole number exceed the range of any built-in integer type. That has to
    // be a number error, and not a wrapped or clamped value.
    write_conf(BASE + "DATA_GEN, " + long_value + "\n");
    EXPECT_THROW((void)load(), param_number_error);
}

// ------------------------------------------------------- console and folders

TEST_F(app_params_test, verbose_lists_every_parameter_in_name_order) {
    write_conf(BASE + "VERBOSE, yes\nSCHED_OFFSET, 20\n");
    (void)load();
    // Names are padded to the longest one, awth_intvl_ratio with 16 characters, plus two blanks.
    // The empty http_token_file therefore ends in three blanks: one of padding and the two of the
    // gap. A longer parameter name would shift the whole column. Values are those in force,
    // defaults included, and the settings block follows after an empty line.
    const lines expect = {
        "List of parameters",
        "\tapp_root          app",
        "\tawth_intvl_ratio  0.1",
        "\tawth_max_sec      3600",
        "\tawth_min_sec      60",
        "\tclk_adj_max       1.1",
        "\tclk_adj_min       0.9",
        "\tclkcal_minute     3",
        "\tconf_reload       ['15', '45']",
        "\tconlog            False",
        "\tdata_gen          3",
        "\tdata_sync         on",
        "\tfile_type         csv",
        "\thistory_days      0",
        "\thttp_listen       127.0.0.1:14680",
        "\thttp_token_file   ",
        "\tk_clk_dly         -1.0",
        "\tlowbatt           2.55",
        "\tsave_all          False",
        "\tsched30           True",
        "\tsched_offset      20",
        "\tsession_max       30",
        "\tsummary_csv       False",
        "\ttdump             False",
        "\tuse_init_us       1",
        "\tverbose           True",
        "",
        COLOUR_STYLES.paint(tone::blfg, "** Test Setting: sched_offset 20 **"),
    };
    EXPECT_EQ(out_, expect);
}

TEST_F(app_params_test, settings_without_effect_are_warned_about) {
    struct warn_case {
        const char* name;
        std::string extra;
        lines console;
        // The file type that results once summary_csv has been taken into account.
        const char* effective;
    };
    // Unlike the obsolete-setting blocks, these two warnings have no empty line of their own
    // before them, only one after. The second empty string that follows them in the rows opens the
    // settings block.
    const std::string m030 = COLOUR_STYLES.paint(tone::blfg, default_texts().conf[conf_msg::m030]);
    const std::string m031 = COLOUR_STYLES.paint(tone::blfg, default_texts().conf[conf_msg::m031]);
    // SUMMARY_CSV turns csv into summary_csv wherever its line stands in the file. With tsn or
    // summary_csv+tsn it changes nothing, which brings m031. Likewise m030 needs three things at
    // once: sched30 disabled, a reload list that is not empty, and verbose.
    const warn_case cases[] = {
        {"tsn with summary", "FILE_TYPE, tsn\nSUMMARY_CSV, yes\n",
         obsolete(conf_msg::m029) + lines{m031, "", "", SPECIAL_TSN, SPECIAL_SUMMARY},
         "tsn"},
        {"summary with csv", "SUMMARY_CSV, yes\nFILE_TYPE, csv\n",
         obsolete(conf_msg::m029) + lines{"", SPECIAL_SUMMARY}, "summary_csv"},
        {"summary with both", "FILE_TYPE, summary_csv+tsn\nSUMMARY_CSV, yes\n",
         obsolete(conf_msg::m029) + lines{m031, "", "", SPECIAL_SUMMARY}, "summary_csv+tsn"},
        {"reload without sched30, quiet", "SCHED30, disable\nCONF_RELOAD, 05\n",
         {"", TEST_NO_SCHED30}, "csv"},
        {"reload without sched30, verbose", "SCHED30, disable\nCONF_RELOAD, 05\nVERBOSE, yes\n",
         {m030, "", "", TEST_NO_SCHED30, TEST_OFFSET_10}, "csv"},
        {"empty reload list, verbose", "SCHED30, disable\nCONF_RELOAD,\nVERBOSE, yes\n",
         {"", TEST_NO_SCHED30, TEST_OFFSET_10}, "csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(BASE + c.extra);
        const app_root_class p = load();
        lines got = out_;
        // Cuts the heading and the parameter lines, as in the test of accepted values, so that
        // only warnings and settings are compared.
        if (p.get_verbose()) got.erase(got.begin(), got.begin() + 1 + static_cast<std::ptrdiff_t>(param_table().size()));  // the parameter list
        EXPECT_EQ(got, c.console);
        EXPECT_EQ(p.get_effective_file_type(), c.effective);
    }
}

TEST_F(app_params_test, warnings_follow_the_configuration_language) {
    // Must happen before the load, because the warning is printed while the object is being built.
    tx_ = lang_texts("ja");
    write_conf(BASE + "DATA_SYNC, 1\n");
    (void)load();
    // Ends the test if the count is wrong, since the next line indexes into the list. The three
    // lines are an empty one, the text and another empty one.
    ASSERT_EQ(out_.size(), 3u);
    EXPECT_EQ(out_[1], COLOUR_STYLES.paint(tone::blfg, "## DATA_SYNC の数値指定は将来廃止されます -- 代わりに 'ON' "
                                                       "または 'OFF' を使ってください."));
}

TEST_F(app_params_test, application_folder_is_created_against_the_working_directory) {
    struct folder_case {
        std::string value;
        fs::path expect;
    };
    // A relative value is taken against the working directory, not against TSRN_ROOT as the token
    // file is. An empty value means the working directory itself, and an absolute path stands as
    // it is.
    const folder_case cases[] = {
        {"app/sub/deep", dir_ / "app/sub/deep"},
        {"", dir_},
        {(dir_ / "abs").string(), dir_ / "abs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        write_conf("APP_ROOT, " + c.value + "\nDATA_GEN, 1\n");
        const app_root_class p = load();
        // The getter keeps the text from the file; only app_root_abs gives the resolved path.
        EXPECT_EQ(p.get_app_root(), c.value);
        EXPECT_EQ(p.app_root_abs(), c.expect);
        EXPECT_TRUE(fs::is_directory(c.expect));
    }
}

// While the station runs (a reload) a missing application folder, such as a
// network share that dropped, fails the load instead of being made anew on
// the local disk.
TEST_F(app_params_test, reload_needs_the_application_folder_to_exist) {
    write_conf("APP_ROOT, share/app\nDATA_GEN, 1\n");
    try {
        // Only the exception matters here, so no console receiver is passed.
        app_root_class(fs_, tx_, root(), {}, app_folder::must_exist);
        ADD_FAILURE() << "a missing application folder was accepted";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // Even the parent must not have been made: a partly created path would hide the lost share
    // from the next reload.
    EXPECT_FALSE(fs::exists(dir_ / "share"));
    fs::create_directories(dir_ / "share/app");
    // The same call succeeds once the folder exists, which shows that its absence was the sole
    // reason for the failure.
    EXPECT_EQ(app_root_class(fs_, tx_, root(), {}, app_folder::must_exist).app_root_abs(), dir_ / "share/app");
}

TEST_F(app_params_test, console_log_path_only_with_conlog) {
    // There is no debug.conf here on purpose: writing one would create the private folder and
    // defeat the check that get_conlog leaves it alone.
    write_conf(BASE);
    EXPECT_EQ(load().get_conlog(fs_), std::nullopt);
    EXPECT_FALSE(fs::exists(root() / "private"));

    write_conf(BASE + "CONLOG, yes\n");
    const app_root_class p = load();
    // With CONLOG on, asking for the path also creates the private folder, so a caller can open
    // the log at once.
    EXPECT_EQ(p.get_conlog(fs_), root() / "private" / "console.log");
    EXPECT_TRUE(fs::is_directory(root() / "private"));
    EXPECT_EQ(p.get_conlog(fs_), root() / "private" / "console.log");  // existing folder left alone
}

TEST_F(app_params_test, files_time_is_the_newest_parameter_file) {
    using namespace std::chrono;
    write_conf(BASE, std::string("TDUMP, yes\n"));
    // File times use a clock whose starting point is left to the implementation, so the Unix
    // seconds are converted before they are set.
    const auto older = file_clock::from_sys(sys_seconds(seconds(1700000000)));
    const auto newer = file_clock::from_sys(sys_seconds(seconds(1700000100)));
    // Set explicitly, because two files written one after the other may carry the same time. The
    // parameter file is the newer one first, then debug.conf, so a result taken from a fixed file
    // fails one of the two checks.
    fs::last_write_time(root() / "app_root.conf", newer);
    fs::last_write_time(root() / "private" / "debug.conf", older);
    // The result is in seconds since the Unix epoch as a double. Whole seconds of this size are
    // exact in that type, so plain equality is enough.
    EXPECT_EQ(load().files_mtime(), 1700000100.0);
    fs::last_write_time(root() / "private" / "debug.conf", newer + seconds(5));
    EXPECT_EQ(load().files_mtime(), 1700000105.0);
}

TEST(param_value_text_test, shows_each_kind) {
    struct text_case {
        param_value v;
        const char* expect;
    };
    // A string is shown as it is, with its backslash not doubled, while list entries are put in
    // quotes. A real keeps ".0", which tells -1.0 from the whole number -1.
    const text_case cases[] = {
        {std::string("D:\\base"), "D:\\base"},
        {std::string(""), ""},
        {-5LL, "-5"},
        {2.55, "2.55"},
        {-1.0, "-1.0"},
        {true, "True"},
        {false, "False"},
        {lines{"15", "45"}, "['15', '45']"},
        {lines{}, "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(param_value_text(c.v), c.expect);
}

// One line on its own: what the loader stores, throws and warns about, as
// values. A rejected line still carries the warning the loader shows first.
TEST(parse_param_line_test, gives_value_error_and_warnings_of_one_line) {
    struct line_case {
        const char* line;
        const char* name;
        // A stored value and an error exclude each other in these rows. A line with only a comment
        // has neither, and that is how a line without a setting can be told from a rejected one.
        std::optional<param_value> value;
        std::optional<std::string> error;
        // Set only when the text could not be read as a number, the case in which the loader
        // throws param_number_error.
        bool not_a_number;
        std::vector<conf_key> warnings;
    };
    // The name is given in lower case, and only when the line is accepted: after an error it is
    // empty. An undecodable byte in a value becomes four characters of text, so ff is stored as
    // "\xff". The spare third item of the app_root row leaves no trace in these fields.
    const line_case cases[] = {
        {"   # only a note", "", {}, {}, false, {}},
        {"Data_Sync, 1  # old form", "data_sync", param_value{std::string("on")}, {}, false, {conf_msg::m028}},
        {"SUMMARY_CSV, no", "", {}, std::string("Invalid value for the parameter SUMMARY_CSV, no"), false, {conf_msg::m029}},
        {"LOWBATT, abc", "", {}, std::string("Not a real number for the parameter LOWBATT, abc"), true, {}},
        {"app_root, caf\xFF, spare", "app_root", param_value{std::string("caf\\xff")}, {}, false, {}},
        {"conf_reload,  15\t45 ", "conf_reload", param_value{lines{"15", "45"}}, {}, false, {}},
        {"VERBOSE", "", {}, std::string("Not enough items which should be 2: VERBOSE"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const param_line_result r = parse_param_line(c.line);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.not_a_number, c.not_a_number);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

}  // namespace
}  // namespace tsn
