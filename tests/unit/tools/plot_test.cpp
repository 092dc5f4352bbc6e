// tsn_plot: reading full CSV data files (the station's own text, and the
// damage a file can show), choosing the newest files of a folder, the
// picture of a known sine (its hit cells where the sine runs, in the colours
// of the log scale), the SVG document and its labels, and the command line.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "csv_reference.h"
#include "measure/saver.h"
#include "plot/colour_map.h"
#include "plot/full_csv.h"
#include "plot/inputs.h"
#include "plot_app.h"
#include "plot_fixtures.h"
#include "svg_doc.h"
#include "synthetic_block.h"

namespace tsn::plot {
namespace {

namespace fs = std::filesystem;

constexpr double PI = 3.141592653589793;

// ---- fixtures -------------------------------------------------------------------------

class temp_folder {
public:
    // The process id and a running number keep apart test programs running side by side and
    // several folders of one test. Removing the path first clears what an earlier process with the
    // same id may have left.
    temp_folder() {
        static int serial = 0;
        path_ = fs::temp_directory_path() /
                ("tsn_plot_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~temp_folder() {
        std::error_code ec;
        // The error_code form reports a failure without throwing; an exception out of a destructor
        // would end the program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Binary mode keeps the text byte for byte, carriage returns and line feeds included. The ASSERT
// needs a void function and leaves only this one, so the calling test runs on after a failed
// write.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// A full CSV data file as the station writes it, with short header values:
// every acceleration column holds accel(i), every velocity column 10 * accel(i).
std::string data_file(const std::string& stamp, double odr, std::size_t n, const std::function<double(std::size_t)>& accel,
                      const std::string& ident = "DEMO01", const std::string& tag = "demo-node-1") {
    // The text starts with the UTF-8 byte order mark, so the tests built on data_file also show
    // that the reader gets past it.
    std::string t = "\xEF\xBB\xBFIdent," + ident + "\nTag," + tag + "\nFileName," + stamp + ".csv\n";
    char buf[256];
    std::snprintf(buf, sizeof buf, "ODR,%.0f\nN_Samples,%zu\n", odr, n);
    t += buf;
    t += "Act_ms,2000.000\nVdd3V3,3.300\nEND_Summary,0\n";
    for (std::size_t i = 0; i < n; ++i) {
        const double a = accel(i);
        const double v = 10.0 * a;
        // Eleven values a line: six equal accelerations, their magnitude, three velocities and
        // their magnitude. The signed columns of a kind make identical traces, which gives the
        // expected largest counts of 3 for one file and 6 for two; the factor 10 tells velocity
        // from acceleration.
        std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n", a, a, a, a, a, a,
                      std::abs(a), v, v, v, std::abs(v));
        t += buf;
    }
    return t;
}

struct run_result {
    int code;
    std::string out;
    std::string err;
};

// Runs the whole program in this process, with strings in place of its output streams and terminal
// saying whether it should take them for a terminal. argv points into args, which must therefore
// not change once the pointers are taken.
run_result run(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), "tsn_plot");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int code = plot_main(static_cast<int>(argv.size()), argv.data(), out, err, terminal);
    return {code, out.str(), err.str()};
}

// A file that is missing or cannot be opened gives an empty text rather than an error, so a caller
// notices it when decoding or comparing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- reading data files ---------------------------------------------------------------

TEST(plot_csv, ReadsTheStationsOwnDataFileText) {
    saver s;
    s.set_identity("DEMO01", 1709294400.0);
    s.set_data(pack_block(sim::synthetic_block(7)));
    const std::string text = "\xEF\xBB\xBFIdent,DEMO01\nTag,demo-node-1\n" + testing::reference_csv(s, false);

    // Names are looked up without regard to case. The result follows the order of the request:
    // columns[0] holds HAccX, the fourth value of a sample line, and columns[1] holds VelZ, the
    // tenth.
    const auto hx = *column_index("haccx");
    const auto vz = *column_index("VelZ");
    const csv_traces f = parse_full_csv(text, "d.csv", {hx, vz});
    EXPECT_EQ(f.ident, "DEMO01");
    EXPECT_EQ(f.tag, "demo-node-1");
    EXPECT_EQ(f.file_name, s.FileName);
    EXPECT_EQ(f.odr, s.dbldata[41]);
    ASSERT_EQ(f.samples, s.bdata.size());
    ASSERT_EQ(f.columns.size(), 2U);
    // Sample lines start after the 2 + 39 header lines; compare a few with
    // the values written there.
    std::istringstream lines(text);
    std::string line;
    for (int i = 0; i < 41; ++i) std::getline(lines, line);
    for (std::size_t i = 0; std::getline(lines, line); ++i) {
        // Every 7919th sample is compared, a spread over the table without splitting each of its
        // lines here.
        if (i % 7919 != 0) continue;
        std::vector<double> v;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) v.push_back(std::stod(x));
        ASSERT_EQ(v.size(), 11U);
        // The reader keeps floats while the text is parsed to double here, so the value is
        // narrowed first and compared within gtest's few units in the last place.
        EXPECT_FLOAT_EQ(f.columns[0][i], static_cast<float>(v[3])) << "sample " << i;
        EXPECT_FLOAT_EQ(f.columns[1][i], static_cast<float>(v[9])) << "sample " << i;
    }
}

// Lines are counted from 1. head has six lines, so the first sample line is number 7 and the one
// after good is number 8. A missing sample rate is reported at the END_Summary line, a missing
// END_Summary at the last line of the text.
TEST(plot_csv, DamageIsReportedWithFileAndLine) {
    const std::string head = "Ident,A\nTag,t\nFileName,20240301120000.csv\nODR,100\nN_Samples,2\nEND_Summary,0\n";
    const std::string good = "1,2,3,4,5,6,7,8,9,10,11\n";
    struct damage_case {
        const char* what;
        std::string text;
        const char* message;
    };
    const damage_case cases[] = {
        {"cut in the header", "Ident,A\nTag,t\nFileName,x.csv\nODR,100\n", "f.csv:4: no \"END_Summary\" line"},
        {"summary file", head, "f.csv:6: no sample lines after \"END_Summary\" (a summary CSV file?)"},
        {"no sample rate", "Ident,A\nEND_Summary,0\n" + good, "f.csv:2: no \"ODR\" line"},
        {"zero sample rate", "ODR,0\nEND_Summary,0\n" + good, "f.csv:1: sample rate \"0\" is not a positive number"},
        {"header line without comma", "Ident,A\ngarbage\n", "f.csv:2: header line without a comma"},
        {"ten values", head + good + "1,2,3,4,5,6,7,8,9,10\n", "f.csv:8: a sample line has 11 values, this one 10"},
        {"twelve values", head + "1,2,3,4,5,6,7,8,9,10,11,12\n", "f.csv:7: a sample line has 11 values, this one more"},
        {"not a number", head + good + "1,2,x3,4,5,6,7,8,9,10,11\n", "f.csv:8: value 3 \"x3\" is not a number"},
        {"empty value", head + "1,2,,4,5,6,7,8,9,10,11\n", "f.csv:7: value 3 \"\" is not a number"},
        {"empty line inside", head + good + "\n" + good, "f.csv:8: empty line inside the sample table"},
    };
    for (const auto& c : cases) {
        try {
            // Only column 0 is asked for, yet the faults in value 3 must be reported: a line is
            // checked whole, not just where it is used.
            parse_full_csv(c.text, "f.csv", {0});
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const input_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(plot_csv, AcceptsNonFiniteValuesCrLfAndACutTable) {
    // The station writes nan and inf as such; a shutdown may cut the table
    // short of N_Samples; an editor may have added carriage returns.
    const std::string text =
        "ODR,100\r\nN_Samples,32000\r\nEND_Summary,0\r\n"
        "nan,inf,-inf,1,2,3,4,5,6,7,8\r\n0.5,0,0,0,0,0,0,0,0,0,-0.25\r\n";
    // Columns 0, 2 and 10 become columns[0], columns[1] and columns[2], so -inf, the third value
    // of its line, is found at columns[1][0]. Column 10 ends the line, where a carriage return
    // left in place would spoil the number.
    const csv_traces f = parse_full_csv(text, "f.csv", {0, 2, 10});
    ASSERT_EQ(f.samples, 2U);
    EXPECT_TRUE(std::isnan(f.columns[0][0]));
    EXPECT_EQ(f.columns[1][0], -INFINITY);
    // 0.5 and -0.25 are exact in binary, so plain equality holds after the conversion to float.
    EXPECT_EQ(f.columns[0][1], 0.5F);
    EXPECT_EQ(f.columns[2][1], -0.25F);
}

TEST(plot_csv, TheTableEndsAtTheTextsEnd) {
    // A last line without its line feed, or one empty line after the last,
    // still ends the table; a claimed N_Samples beyond what the text can hold
    // reserves no more than the text can hold.
    const std::string head = "ODR,100\nN_Samples,2\nEND_Summary,0\n";
    const std::string good = "1,2,3,4,5,6,7,8,9,10,11";
    struct end_case {
        const char* what;
        std::string text;
        std::size_t samples;
    };
    const end_case cases[] = {
        {"no final line feed", head + good + "\n" + good, 2},
        {"one empty line after the table", head + good + "\n\n", 1},
        {"a claim of 999999999 samples", "ODR,100\nN_Samples,999999999\nEND_Summary,0\n" + good + "\n", 1},
    };
    for (const auto& c : cases) {
        const csv_traces f = parse_full_csv(c.text, "f.csv", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        EXPECT_EQ(f.samples, c.samples) << c.what;
        ASSERT_EQ(f.columns.size(), 11U) << c.what;
        EXPECT_EQ(f.columns[10].back(), 11.0F) << c.what;
        // Compares floats reserved with bytes of text. A sample line takes at least 22 bytes
        // (eleven digits, ten commas and a line feed), so a reservation bounded by the text stays
        // below this, while one for 999999999 samples would go far beyond it.
        EXPECT_LE(f.columns[0].capacity(), c.text.size()) << c.what;
    }
}

TEST(plot_csv, MissingFileIsNamed) {
    try {
        read_full_csv("/nonexistent/20240301120000.csv", {0});
        ADD_FAILURE() << "read a missing file";
    } catch (const input_error& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/20240301120000.csv: cannot read: No such file or directory");
    }
}

// ---- choosing files -------------------------------------------------------------------

TEST(plot_inputs, LastTakesTheNewestBySampleTimeNotModificationTime) {
    temp_folder dir;
    const auto flat = [](std::size_t) { return 0.0; };
    // Modification times run against the sample times, as after a copy.
    const std::vector<std::string> stamps = {"20240301120000", "20240302120000", "20240303120000",
                                             "20240304120000", "20240305120000"};
    auto when = fs::file_time_type::clock::now();
    for (const auto& s : stamps) {
        write_file(dir / (s + ".csv"), data_file(s, 100, 3, flat));
        // The newest sample time gets the oldest modification time: when starts at now for the
        // first stamp and falls an hour with each later one. Choosing by modification time would
        // give the wrong files.
        fs::last_write_time(dir / (s + ".csv"), when);
        when -= std::chrono::hours(1);
    }
    // Renamed by hand: dated by its header, the newest of all.
    write_file(dir / "copy of pump.csv", data_file("20240306080000", 100, 3, flat));
    // Neither a data file nor a finished one: not taken.
    write_file(dir / "notes.txt", "x");
    write_file(dir / ".20240307120000.csv.tmp-12-0", "cut short");
    // A folder whose name ends in .csv, to show that the ending alone does not make a data file.
    fs::create_directory(dir / "old.csv");

    const input_selection sel = select_inputs({dir.path().string()}, 3);
    std::vector<std::string> names;
    for (const auto& f : sel.files) names.push_back(f.path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"20240304120000.csv", "20240305120000.csv", "copy of pump.csv"}));
    // Five stamped files and the renamed one make six candidates, of which three are taken and
    // three dropped. The text file, the unfinished file and the folder are not counted.
    EXPECT_EQ(sel.dropped, 3U);
    EXPECT_TRUE(sel.errors.empty());

    temp_folder empty;
    const input_selection none = select_inputs({empty.path().string()}, 3);
    EXPECT_TRUE(none.files.empty());
    ASSERT_EQ(none.errors.size(), 1U);
    EXPECT_NE(none.errors[0].find("no .csv data files"), std::string::npos);
}

TEST(plot_inputs, LastPicksTheNewestIntoThePicture) {
    // Five files of constant value 1..5 (oldest 1): --last 2 shows rows of 4 and 5 only.
    temp_folder dir;
    for (int k = 1; k <= 5; ++k) {
        const std::string stamp = "2024030" + std::to_string(k) + "120000";
        write_file(dir / (stamp + ".csv"), data_file(stamp, 100, 50, [k](std::size_t) { return k; }));
    }
    const auto png = dir / "out.png";
    // 61 rows over 0 to 6 give ten rows a unit, so the constants 1 to 5 would fall exactly on rows
    // 50, 40, 30, 20 and 10, and --last 2 must leave just rows 20 and 10 coloured.
    const auto r = run({dir.path().string(), "--last", "2", "--columns", "HAccX", "--range", "0,6", "--height", "61",
                        "-o", png.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const decoded_png img = decode_png(read_file(png));
    ASSERT_EQ(img.height, 61U);
    // Value v lies on row (6 - v) * 10.
    for (int k = 1; k <= 5; ++k) {
        const auto row = static_cast<std::uint32_t>((6 - k) * 10);
        EXPECT_EQ(!img.white(row, 40), k >= 4) << "value " << k;
    }
}

// ---- the picture ----------------------------------------------------------------------

// One second of a 2 Hz sine of amplitude 1 at 1000 samples a second.
std::string sine_file(const std::string& stamp, double phase = 0.0) {
    // 1001 samples rather than 1000, so that the last lies at exactly 1 s and the recording spans
    // the full second the picture test counts on.
    return data_file(stamp, 1000, 1001, [phase](std::size_t i) { return std::sin(2 * PI * 2 * (static_cast<double>(i) / 1000.0) + phase); });
}

TEST(plot_picture, SineHitsTheRowsOfTheSine) {
    temp_folder dir;
    write_file(dir / "20240301120000.csv", sine_file("20240301120000"));
    const auto png = dir / "sine.png";
    // 101 rows over -1.25 to 1.25 give 40 rows a unit: 0 lies on row 50, the crest on row 10 and
    // the trough on row 90.
    const std::uint32_t w = 200, h = 101;
    struct window_case {
        double from, to;  // seconds shown; the whole recording when empty
        std::vector<std::string> option;
    };
    const window_case windows[] = {{0.0, 1.0, {}}, {0.3, 0.55, {"--time", "0.3,0.55"}}};
    for (const auto& win : windows) {
        std::vector<std::string> args = {(dir / "20240301120000.csv").string(), "--columns", "HAccX", "--range",
                                         "-1.25,1.25", "--width", std::to_string(w), "--height", std::to_string(h),
                                         "-o", png.string()};
        args.insert(args.end(), win.option.begin(), win.option.end());
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // A trace counts once in a cell however many of its samples fall there: 1001 samples share
        // 200 columns, yet the largest count is 1.
        EXPECT_NE(r.out.find("largest count 1"), std::string::npos) << r.out;

        const decoded_png img = decode_png(read_file(png));
        ASSERT_EQ(img.width, w);
        ASSERT_EQ(img.height, h);
        // The sine moves at most 2 pi * 2 * (to - from) / 199 within a column,
        // 2.5 rows for the whole second: the hits lie around the expected row
        // and nowhere else.
        const double slack = 1.0 + 2 * PI * 2 * (win.to - win.from) / (w - 1.0) / 2.5 * (h - 1);
        // The columns include both edges. For the whole second slack is about 3.5 rows: 1 plus 4
        // pi / 199 / 2.5 * 100, which is about 2.5.
        for (const std::uint32_t col : {0U, 13U, 50U, 77U, 100U, 150U, 188U, 199U}) {
            // Column c shows t = from + c (to - from) / (w - 1); value v is on
            // row (1.25 - v) / 2.5 * (h - 1).
            const double t = win.from + col * (win.to - win.from) / (w - 1.0);
            const double v = std::sin(2 * PI * 2 * t);
            const auto expected = static_cast<std::uint32_t>(std::lround((1.25 - v) / 2.5 * (h - 1)));
            for (std::uint32_t row = 0; row < h; ++row) {
                // Cells within slack of the expected row may be hit or not, since the sine can
                // move that far within a column; the expected cell itself must be hit.
                if (std::abs(static_cast<double>(row) - expected) > slack) {
                    EXPECT_TRUE(img.white(row, col)) << "window " << win.from << " column " << col << " row " << row;
                }
            }
            EXPECT_FALSE(img.white(expected, col)) << "window " << win.from << " column " << col << " row " << expected;
        }
    }
    // One trace: every hit cell counts 1, the darkest viridis colour.
    const decoded_png img = decode_png(read_file(png));
    const std::uint32_t col = 100;
    for (std::uint32_t row = 0; row < h; ++row) {
        if (img.white(row, col)) continue;
        const std::size_t i = 3 * (std::size_t{row} * w + col);
        EXPECT_EQ((std::vector<int>{img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]}), (std::vector<int>{68, 1, 84}));
    }
}

TEST(plot_picture, TicksAreRoundNumbersInsideTheRange) {
    struct tick_case {
        double lo, hi;
        int aim;
        std::vector<double> ticks;
    };
    const tick_case cases[] = {
        {-6.43, 19.53, 5, {-5, 0, 5, 10, 15}},
        {0.0, 0.05, 7, {0.0, 0.01, 0.02, 0.03, 0.04, 0.05}},  // the end survives rounding
        {0.0, 9.99969, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {-1.0, -1.0, 5, {}},
    };
    for (const auto& c : cases) {
        // aim is a wish, not a count: the first row gets the five it asks for, while 0 to 0.05
        // gives six for 7 and 0 to 9.99969 gives ten for 8. A range of no width gives none.
        const auto got = nice_ticks(c.lo, c.hi, c.aim);
        ASSERT_EQ(got.size(), c.ticks.size()) << c.lo << " to " << c.hi;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.ticks[i], 1e-12) << c.lo << " to " << c.hi;
    }
}

TEST(plot_picture, CountsOnALogScale) {
    struct scale_case {
        std::uint32_t count, max;
        int index;
    };
    const scale_case cases[] = {
        {0, 100, 0}, {1, 100, 1}, {10, 100, 128}, {100, 100, 255}, {1, 1, 1}, {0, 0, 0}, {7, 49, 128},
    };
    // The rows fit 1 + 254 * log(count) / log(max): 10 of 100 and 7 of 49 are halfway on the log
    // scale and give 1 + 127 = 128. Index 0 is kept for a count of 0, and a max of 1, whose log is
    // 0, gives 1.
    for (const auto& c : cases) {
        EXPECT_EQ(palette_index(c.count, c.max), c.index) << c.count << " of " << c.max;
    }
    EXPECT_EQ(palette()[0].r + palette()[0].g + palette()[0].b, 3 * 255);  // empty cells white
    EXPECT_EQ(palette()[255].r, 253);                                      // brightest viridis
}

// Well-formedness: every element closed in order, attributes quoted,
// nothing after the root. Returns an empty text or the first fault.
std::string xml_fault(const std::string& doc) {
    // Names of the elements entered and not yet closed, innermost last. A closing tag must match
    // the last name: with b opened inside a, closing a first is a fault.
    std::vector<std::string> open;
    std::size_t i = 0;
    bool root_seen = false;
    while (i < doc.size()) {
        if (doc[i] != '<') {
            if (open.empty() && !std::isspace(static_cast<unsigned char>(doc[i]))) return "text outside the root";
            if (doc[i] == '&') {
                const std::size_t semi = doc.find(';', i);
                // If no semicolon follows, find gives npos and the piece runs on to the end of the
                // text, which matches none of the four entities, so a bare ampersand is reported.
                const std::string entity = doc.substr(i, semi - i + 1);
                if (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" && entity != "&quot;")
                    return "bad entity " + entity;
            }
            ++i;
            continue;
        }
        // A declaration is accepted until the root has opened. Comments and CDATA sections have no
        // case of their own and are reported as an empty tag name.
        if (doc.compare(i, 2, "<?") == 0) {
            const std::size_t end = doc.find("?>", i);
            if (end == std::string::npos || root_seen) return "bad declaration";
            i = end + 2;
            continue;
        }
        const bool closing = doc.compare(i, 2, "</") == 0;
        std::size_t j = i + (closing ? 2 : 1);
        std::size_t name_end = j;
        while (name_end < doc.size() && (std::isalnum(static_cast<unsigned char>(doc[name_end])) ||
                                         doc[name_end] == ':' || doc[name_end] == '-'))
            ++name_end;
        const std::string name = doc.substr(j, name_end - j);
        if (name.empty()) return "empty tag name at " + std::to_string(i);
        j = name_end;
        bool self_closing = false;
        // Runs to the end of the tag but steps over quoted values as wholes, so an angle bracket
        // or slash inside one neither ends the tag nor makes it self-closing.
        while (j < doc.size() && doc[j] != '>') {
            if (doc[j] == '"') {
                const std::size_t q = doc.find('"', j + 1);
                if (q == std::string::npos) return "unclosed attribute in <" + name;
                if (doc.substr(j + 1, q - j - 1).find('<') != std::string::npos) return "'<' in an attribute of " + name;
                j = q + 1;
                continue;
            }
            if (doc[j] == '/' && j + 1 < doc.size() && doc[j + 1] == '>') self_closing = true;
            ++j;
        }
        if (j >= doc.size()) return "unclosed tag <" + name;
        if (closing) {
            if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
            open.pop_back();
        } else {
            // open is empty both before the root and after it; root_seen tells the two apart.
            if (open.empty() && root_seen) return "second root <" + name + ">";
            root_seen = true;
            if (!self_closing) open.push_back(name);
        }
        i = j + 1;
    }
    if (!open.empty()) return "<" + open.back() + "> not closed";
    if (!root_seen) return "no root element";
    return {};
}

// The checker is tested on its own because the SVG tests rely on its empty answer. Only empty or
// not is compared, so the wording of the faults may change.
TEST(plot_picture, XmlCheckerFindsFaults) {
    EXPECT_EQ(xml_fault("<a><b x=\"1\"/>t &amp; u</a>"), "");
    EXPECT_NE(xml_fault("<a><b></a></b>"), "");
    EXPECT_NE(xml_fault("<a>x & y</a>"), "");
    EXPECT_NE(xml_fault("<a x=\"1></a>"), "");
    EXPECT_NE(xml_fault("<a></a><b/>"), "");
}

TEST(plot_picture, SvgIsWellFormedAndLabelled) {
    temp_folder dir;
    write_file(dir / "20240301120000.csv", sine_file("20240301120000"));
    write_file(dir / "20240301123000.csv", sine_file("20240301123000", 0.3));
    const auto svg = dir / "sine.svg";
    const auto r = run({dir.path().string(), "--width", "300", "--height", "150", "-o", svg.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string doc = read_file(svg);
    EXPECT_EQ(xml_fault(doc), "");

    // The labels given with angle brackets must be the whole text of an element. The 6 arises
    // where the two sines, 0.3 rad apart, share a cell and the three identical columns of each
    // file count there.
    for (const char* label : {
             "demo-node-1 (DEMO01): HAccX, HAccY, HAccZ",             // title: node and columns
             "2 files, 2024-03-01 12:00:00 to 2024-03-01 12:30:00",  // time span
             ">time [s]<",
             ">acceleration, high-pass filtered [m/s²]<",
             ">traces per cell (log scale)<",
             ">6<",  // the colour bar's largest count: 2 files x 3 identical columns
         }) {
        EXPECT_NE(doc.find(label), std::string::npos) << label;
    }
    // The raster, embedded as base64 PNG, is the picture at its size.
    const std::string key = "xlink:href=\"data:image/png;base64,";
    const std::size_t at = doc.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = doc.find('"', at + key.size());
    const std::string b64 = doc.substr(at + key.size(), end - at - key.size());
    // Base64 turns three bytes into four characters, so a buffer as long as the text is more than
    // enough; it is cut to the decoded length afterwards.
    std::string png(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    // EVP_DecodeBlock returns -1 for text that is not valid base64; going on would turn that into
    // a huge size.
    ASSERT_GT(n, 0);
    png.resize(static_cast<std::size_t>(n));  // padding bytes at the end do not disturb libpng
    const decoded_png img = decode_png(png);
    EXPECT_EQ(img.width, 300U);
    EXPECT_EQ(img.height, 150U);
}

TEST(plot_picture, TitleNamesTheNodesAndSubtitleTheTimeSpan) {
    struct node_file {
        const char* name;
        const char* stamp;  // of the "FileName," line
        const char* ident;
        const char* tag;
    };
    struct title_case {
        std::vector<node_file> files;
        const char* title;
        const char* subtitle;
    };
    // Nodes are named in the order of their earliest file, each once, as tag (ident) or whichever
    // of the two is set. In the second row A7 comes first because its file is the oldest. Beyond
    // three nodes the rest are counted: five nodes give three names and "2 more nodes".
    const title_case cases[] = {
        {{{"20240301120000.csv", "20240301120000", "DEMO01", "demo-node-1"}},
         "demo-node-1 (DEMO01): HAccX",
         "1 file, 2024-03-01 12:00:00 to 2024-03-01 12:00:00"},
        {{{"20240302120000.csv", "20240302120000", "", "pump <3> & co"},
          {"20240301093000.csv", "20240301093000", "A7", ""},
          {"20240303120000.csv", "20240303120000", "", "pump <3> & co"}},
         "A7, pump &lt;3&gt; &amp; co: HAccX",
         "3 files, 2024-03-01 09:30:00 to 2024-03-03 12:00:00"},
        {{{"20240301120000.csv", "20240301120000", "I1", "n1"},
          {"20240302120000.csv", "20240302120000", "I2", "n2"},
          {"20240303120000.csv", "20240303120000", "I1", "n1"},
          {"20240304120000.csv", "20240304120000", "I3", "n3"},
          {"20240305120000.csv", "20240305120000", "I4", "n4"},
          {"20240306120000.csv", "20240306120000", "I5", "n5"}},
         "n1 (I1), n2 (I2), n3 (I3) and 2 more nodes: HAccX",
         "6 files, 2024-03-01 12:00:00 to 2024-03-06 12:00:00"},
        // Neither named nor dated.
        {{{"pump.csv", "x", "", ""}}, "unknown node: HAccX", "1 files"},
        // Dated by the header where the name carries no time; undated files
        // count, but give no time.
        {{{"pump.csv", "20240301120000", "", "p"}, {"old pump.csv", "x", "", "p"}},
         "p: HAccX",
         "2 files, 2024-03-01 12:00:00 to 2024-03-01 12:00:00"},
    };
    for (const auto& c : cases) {
        temp_folder dir;
        fs::create_directory(dir / "in");
        for (const auto& f : c.files) {
            write_file(dir / "in" / f.name, data_file(f.stamp, 100, 20, [](std::size_t i) { return 0.1 * static_cast<double>(i); },
                                                      f.ident, f.tag));
        }
        const auto svg = dir / "o.svg";
        const auto r = run({(dir / "in").string(), "--columns", "HAccX", "-o", svg.string()});
        ASSERT_EQ(r.code, EXIT_DRAWN) << c.title << ": " << r.err;
        const std::string doc = read_file(svg);
        // The title is checked in both places it appears, the document's title element and the
        // heading drawn in the picture, with its special characters escaped.
        EXPECT_NE(doc.find(std::string("<title>") + c.title + "</title>\n"), std::string::npos) << doc.substr(0, 600);
        EXPECT_NE(doc.find(std::string("font-weight=\"bold\">") + c.title + "</text>\n"), std::string::npos) << c.title;
        EXPECT_NE(doc.find(std::string("text-anchor=\"middle\">") + c.subtitle + "</text>\n"), std::string::npos)
            << doc.substr(0, 900);
    }
}

// The document with its embedded pictures left out: the base64 text of
// each data URI becomes "...".
std::string without_embedded_pictures(std::string doc) {
    const std::string key = "data:image/png;base64,";
    for (std::size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at)) {
        at += key.size();
        // The picture's compressed bytes can differ between builds of the PNG and compression
        // libraries while the document around them stays the same. Searching resumes behind the
        // key, so a URI already shortened is not found again.
        doc.replace(at, doc.find('"', at) - at, "...");
    }
    return doc;
}

TEST(plot_picture, SvgDocumentMatchesTheExpectedFile) {
    // Every coordinate, tick and label of a small picture: two periods of a
    // sine and a ramp over 2 s, values -1.2 to 1.2, counts up to 2, labels
    // that need escaping.
    density_image image(64, 32, {0.0, 2.0}, {-1.2, 1.2});
    // 201 samples at 100 a second run from 0 to exactly 2 s, the width of the picture. The ramp
    // goes from -1 at i = 0 to 1 at i = 200, inside the value range of 1.2 either way.
    std::vector<float> sine(201), ramp(201);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<float>(std::sin(2 * PI * static_cast<double>(i) / 100.0));
        ramp[i] = static_cast<float>(-1.0 + static_cast<double>(i) / 100.0);
    }
    image.add_trace(sine.data(), sine.size(), 100.0);
    image.add_trace(ramp.data(), ramp.size(), 100.0);
    // Two is reached where the ramp and the sine share a cell. It is asserted first because the
    // colour bar is labelled with the largest count.
    ASSERT_EQ(image.max_count(), 2U);
    svg_labels labels;
    labels.title = "pump <3> & \"co\": HAccX";
    labels.subtitle = "2 files, 2024-03-01 12:00:00 to 2024-03-01 12:30:00";
    labels.x_label = "time [s]";
    labels.y_label = "acceleration [m/s²]";
    const std::string doc = render_svg(image, labels);
    EXPECT_EQ(xml_fault(doc), "");

    const fs::path expected_file = fs::path(TSN_FIXTURES_DIR) / "plot" / "small_density.svg";
    const std::string got = without_embedded_pictures(doc);
    const std::string expected = read_file(expected_file);
    // A plain comparison in place of EXPECT_EQ keeps the whole document out of the test log. The
    // document goes to a file that outlives the test, for comparing with the expected one; a
    // fixture that cannot be read counts as empty and ends up here too.
    if (got != expected) {
        const fs::path got_file = fs::temp_directory_path() / ("tsn_plot_small_density_" + std::to_string(::getpid()) + ".svg");
        write_file(got_file, got);
        ADD_FAILURE() << "the document differs from " << expected_file << "; it is in " << got_file;
    }
}

// ---- command line and failures --------------------------------------------------------

TEST(plot_command_line, BadOptionsGiveTheUsageAndExitTwo) {
    temp_folder dir;
    const std::string in = (dir / "20240301120000.csv").string();
    write_file(in, sine_file("20240301120000"));
    const std::string out = (dir / "o.png").string();
    const std::vector<std::vector<std::string>> cases = {
        {in},                                            // no output
        {"-o", out},                                     // no input
        {in, "-o", (dir / "o.jpg").string()},            // unknown picture type
        {in, "-o", out, "--width", "wide"},              // not a number
        {in, "-o", out, "--height", "4"},                // too small
        {in, "-o", out, "--columns", "HAccX,Speed"},     // unknown column
        {in, "-o", out, "--columns", "HAccX,VelX"},      // units differ
        {in, "-o", out, "--last", "0"},                  // nothing to take
        {in, "-o", out, "--range", "2,1"},               // empty range
        {in, "-o", out, "--range", "2"},                 // one value
        {in, "-o", out, "--time", "0.5,0.5"},            // empty window
        {in, "-o", out, "--colour", "red"},              // unknown option
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.code, EXIT_USAGE) << shown;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << shown;
        // Each row must be refused before anything is written, so out stays absent through the
        // whole loop; a picture left by one row would fail the rows after it.
        EXPECT_FALSE(fs::exists(out)) << shown;
    }
}

TEST(plot_command_line, UsageErrorsNameTheOption) {
    // The checks beyond the option parser's own: the first line says what
    // is wrong, the usage follows.
    temp_folder dir;
    const std::string in = (dir / "20240301120000.csv").string();
    write_file(in, sine_file("20240301120000"));
    const std::string jpg = (dir / "o.jpg").string();
    const std::string png = (dir / "o.png").string();
    struct usage_case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const usage_case cases[] = {
        {{in, "-o", jpg}, "tsn_plot: --output: " + jpg + ": the name must end in .png or .svg"},
        {{in, "-o", (dir / "o").string()}, "tsn_plot: --output: " + (dir / "o").string() + ": the name must end in .png or .svg"},
        {{in, "-o", png, "--columns", "haccx,Vel3D,VelX"},
         "tsn_plot: --columns: HAccX (m/s²) and Vel3D (mm/s) differ in unit; draw them separately"},
        {{in, "-o", png, "--range", "2.5,-1"}, "tsn_plot: --range: 2.5,-1: the first value must be below the second"},
        {{in, "-o", png, "--range", "0,inf"}, "tsn_plot: --range: 0,inf: the first value must be below the second"},
        {{in, "-o", png, "--time", "1,1"}, "tsn_plot: --time: 1,1: the first value must be below the second"},
        {{in, "-o", png, "--time", "nan,1"}, "tsn_plot: --time: nan,1: the first value must be below the second"},
        // The output name is checked before the columns, the columns before the ranges.
        {{in, "-o", jpg, "--columns", "HAccX,VelX", "--range", "2,1"}, "tsn_plot: --output: " + jpg + ": the name must end in .png or .svg"},
        {{in, "-o", png, "--columns", "HAccX,VelX", "--range", "2,1"},
         "tsn_plot: --columns: HAccX (m/s²) and VelX (mm/s) differ in unit; draw them separately"},
        {{in, "-o", png, "--range", "2,1", "--time", "2,1"}, "tsn_plot: --range: 2,1: the first value must be below the second"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, EXIT_USAGE) << c.first_line;
        // The first line is compared whole, so column names must come back in the program's
        // spelling: haccx is reported as HAccX.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
        // The line feed in front makes sure that this text starts on a line of its own after the
        // error.
        EXPECT_NE(r.err.find("\nDensity picture of stored waveforms"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(plot_command_line, SummaryLineSaysWhatWasDrawn) {
    // Value i at sample i, 100 a second, for one second.
    temp_folder dir;
    write_file(dir / "20240301120000.csv",
               data_file("20240301120000", 100, 101, [](std::size_t i) { return static_cast<double>(i); }));
    const std::string png = (dir / "o.png").string();
    struct summary_case {
        std::vector<std::string> options;
        std::string head;  // up to the samples drawn, which densgrid counts
        std::string tail;  // from the cells on
    };
    // Without --range the values shown are widened by 5 % of their span at each end. 0 to 100
    // becomes -5 to 105, and ten times that for velocity. Samples 19 to 51 span 32, and 1.6 more
    // each way gives 17.4 to 52.6. A --range is used as it stands.
    const summary_case cases[] = {
        {{"--columns", "HAccX"}, png + ": 1 of 1 files, HAccX, 1 trace of ",
         " samples, 800 x 400 cells, time 0 to 1 s, values -5 to 105 m/s², largest count 1\n"},
        // A column named twice is drawn once; the velocity columns hold 10 i.
        {{"--columns", "VelZ,Vel3D,velz", "--width", "20", "--height", "30"}, png + ": 1 of 1 files, VelZ Vel3D, 2 traces of ",
         " samples, 20 x 30 cells, time 0 to 1 s, values -50 to 1050 mm/s, largest count 2\n"},
        // The value range of a time window: samples 19 to 51, those in it and
        // the one on either side.
        {{"--time", "0.2,0.5"}, png + ": 1 of 1 files, HAccX HAccY HAccZ, 3 traces of ",
         " samples, 800 x 400 cells, time 0.2 to 0.5 s, values 17.4 to 52.6 m/s², largest count 3\n"},
        {{"--time", "-2,0.005", "--range", "-1,1e3"}, png + ": 1 of 1 files, HAccX HAccY HAccZ, 3 traces of ",
         " samples, 800 x 400 cells, time -2 to 0.005 s, values -1 to 1000 m/s², largest count 3\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {dir.path().string(), "-o", png};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run(args);
        ASSERT_EQ(r.code, EXIT_DRAWN) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << r.out;
        // The subtraction below is unsigned; with a text shorter than tail it would wrap round and
        // substr would throw.
        ASSERT_GE(r.out.size(), c.tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
        // What is left between head and tail is the number of samples drawn. Its value is left
        // open; it only has to consist of digits.
        const std::string drawn = r.out.substr(c.head.size(), r.out.size() - c.head.size() - c.tail.size());
        EXPECT_FALSE(drawn.empty()) << r.out;
        EXPECT_EQ(drawn.find_first_not_of("0123456789"), std::string::npos) << r.out;
    }
}

TEST(plot_command_line, HelpAndVersion) {
    // --help and --version end with code 0 although neither input nor output is named, which is a
    // usage error otherwise.
    const auto help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
    EXPECT_NE(help.out.find("--columns"), std::string::npos);
    const auto version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string(TSN_PROJECT_VERSION) + "\n");
}

TEST(plot_command_line, BadFilesAreSkippedAndCounted) {
    temp_folder dir;
    write_file(dir / "20240301120000.csv", sine_file("20240301120000"));
    write_file(dir / "20240301123000.csv", "Ident,A\nODR,100\nEND_Summary,0\n1,2,3\n");
    const auto png = dir / "o.png";
    // The folder gives two files and the path named beside it a third, which counts although it
    // does not exist, hence 1 of 3.
    const auto some = run({dir.path().string(), (dir / "missing.csv").string(), "-o", png.string()});
    EXPECT_EQ(some.code, EXIT_SOME_SKIPPED);
    EXPECT_NE(some.err.find("20240301123000.csv:4: a sample line has 11 values, this one 3 (skipped)"), std::string::npos)
        << some.err;
    EXPECT_NE(some.err.find("missing.csv: cannot read"), std::string::npos) << some.err;
    EXPECT_NE(some.out.find("1 of 3 files"), std::string::npos) << some.out;
    EXPECT_TRUE(fs::exists(png));

    // Removes the first run's picture, so that its absence after the next run means that none was
    // written.
    fs::remove(png);
    const auto none = run({(dir / "20240301123000.csv").string(), "-o", png.string()});
    EXPECT_EQ(none.code, EXIT_NOTHING);
    EXPECT_NE(none.err.find("nothing to draw"), std::string::npos);
    EXPECT_FALSE(fs::exists(png));

    // The folder still holds one good file, so this failure comes from the output path, whose
    // folders do not exist and are not created.
    const auto unwritable = run({dir.path().string(), "-o", (dir / "no" / "such" / "o.png").string()});
    EXPECT_EQ(unwritable.code, EXIT_NOTHING);
    EXPECT_NE(unwritable.err.find("o.png: cannot write"), std::string::npos) << unwritable.err;
}

TEST(plot_command_line, ProgressBarOnlyOnATerminalAndForManyFiles) {
    temp_folder dir;
    for (int k = 0; k < 12; ++k) {
        // 10 + k runs from 10 to 21, so the seconds have two digits throughout and each file gets
        // a valid time of its own.
        const std::string stamp = "202403011200" + std::to_string(10 + k);
        write_file(dir / (stamp + ".csv"), data_file(stamp, 100, 10, [](std::size_t i) { return static_cast<double>(i) * 0.1; }));
    }
    const std::string png = (dir / "o.png").string();
    const auto term = run({dir.path().string(), "-o", png}, true);
    EXPECT_EQ(term.code, 0);
    EXPECT_NE(term.err.find("\r[########################################] 12/12 files"), std::string::npos);
    // Four characters: a carriage return and the terminal sequence that erases to the end of the
    // line.
    EXPECT_EQ(term.err.substr(term.err.size() - 4), "\r\x1b[K");  // the bar is gone at the end

    const auto redirected = run({dir.path().string(), "-o", png}, false);
    EXPECT_EQ(redirected.err, "");
    // Both conditions are needed for a bar: twelve files without a terminal show none, nor do
    // three files on one.
    const auto few = run({dir.path().string(), "--last", "3", "-o", png}, true);
    EXPECT_EQ(few.err, "");
}

}  // namespace
}  // namespace tsn::plot
