// The density panel of one axis: each axis draws its own column, the hits
// lie where the traces run and are coloured by how many traces crossed
// there, the panel is tsn_plot's own picture of that column, files that are
// not full CSV files are left out (the newest that are drawn), and the three
// panels drawn from one read are those of each axis alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_env.h"
#include "plot/full_csv.h"
#include "plot/picture.h"
#include "plot_app.h"
#include "plot_fixtures.h"

namespace tsn::plot {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t W = 101;
constexpr std::uint32_t H = 51;
const std::array<int, 3> DARKEST{68, 1, 84};     // a count of 1 when the largest is 1
const std::array<int, 3> BRIGHTEST{253, 231, 37};  // the largest count

// Three uploads of one second at 100 samples a second. X: upload k holds
// the value k throughout; Y: every upload ramps from 0 to 10; Z: every
// upload holds 5.
class panel_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tsn_picture_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (int k = 1; k <= 3; ++k) {
            const std::string stamp = "2024030" + std::to_string(k) + "120000";
            files_.push_back(write(stamp + ".csv", axes_csv(stamp, 100, 101, [k](std::size_t i) {
                                       return std::array<double, 3>{double(k), static_cast<double>(i) / 10.0, 5.0};
                                   })));
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }

    // The rows of column col that are not white.
    static std::set<std::uint32_t> hit_rows(const decoded_png& img, std::uint32_t col) {
        std::set<std::uint32_t> rows;
        for (std::uint32_t row = 0; row < img.height; ++row) {
            if (!img.white(row, col)) rows.insert(row);
        }
        return rows;
    }

    file_env env_;
    fs::path dir_;
    std::vector<fs::path> files_;
};

TEST_F(panel_test, EachAxisDrawsItsOwnColumnWhereItsTracesRun) {
    // Row of value v: (hi - v) / (hi - lo) * (H - 1), the range that of the
    // data plus 5 % (a single value: plus and minus 1).
    const auto row_of = [](double v, double lo, double hi) {
        const double margin = 0.05 * (hi - lo);
        return static_cast<std::uint32_t>(std::lround((hi + margin - v) / (hi - lo + 2 * margin) * (H - 1)));
    };
    const panel x = density_panel(env_, files_, 'x', W, H);
    const panel y = density_panel(env_, files_, 'Y', W, H);
    const panel z = density_panel(env_, files_, 'z', W, H);
    ASSERT_EQ(x.files, 3U);
    EXPECT_DOUBLE_EQ(x.axes.y.lo, 0.9);
    EXPECT_DOUBLE_EQ(z.axes.y.lo, 4.0);
    EXPECT_EQ(x.axes.x.hi, 1.0);
    EXPECT_NE(x.png, y.png);
    EXPECT_NE(y.png, z.png);
    EXPECT_NE(x.png, z.png);

    const decoded_png px = decode_png(x.png);
    const decoded_png py = decode_png(y.png);
    const decoded_png pz = decode_png(z.png);
    ASSERT_EQ(px.width, W);
    ASSERT_EQ(px.height, H);
    for (const std::uint32_t col : {0U, 37U, 50U, 100U}) {
        // X: three lines, one upload each.
        EXPECT_EQ(hit_rows(px, col), (std::set<std::uint32_t>{row_of(3, 1, 3), row_of(2, 1, 3), row_of(1, 1, 3)}))
            << "column " << col;
        for (const std::uint32_t row : hit_rows(px, col)) EXPECT_EQ(px.colour(row, col), DARKEST) << row;
        // Z: one line that all three uploads cross.
        EXPECT_EQ(hit_rows(pz, col), (std::set<std::uint32_t>{(H - 1) / 2})) << "column " << col;
        EXPECT_EQ(pz.colour((H - 1) / 2, col), BRIGHTEST) << "column " << col;
        // Y: the ramp, crossed by all three, at most a row off where it is
        // at the column's time (it climbs half a row a column).
        const std::uint32_t ramp = row_of(col / 10.0, 0, 10);
        EXPECT_EQ(py.colour(ramp, col), BRIGHTEST) << "column " << col;
        for (const std::uint32_t row : hit_rows(py, col)) {
            EXPECT_LE(std::abs(static_cast<int>(row) - static_cast<int>(ramp)), 1) << "column " << col << " row " << row;
        }
    }
}

TEST_F(panel_test, APanelIsTsnPlotsPictureOfThatColumn) {
    const struct {
        char axis;
        const char* column;
    } cases[] = {{'x', "HAccX"}, {'y', "HAccY"}, {'z', "HAccZ"}};
    for (const auto& c : cases) {
        const fs::path out = dir_ / "out.png";
        const std::vector<std::string> args = {"tsn_plot", dir_.string(), "--columns", c.column, "--width",
                                               std::to_string(W), "--height", std::to_string(H), "-o", out.string()};
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream o, e;
        ASSERT_EQ(plot_main(static_cast<int>(argv.size()), argv.data(), o, e, false), 0) << e.str();
        std::ifstream in(out, std::ios::binary);
        const std::string tool_png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        fs::remove(out);
        EXPECT_EQ(density_panel(env_, files_, c.axis, W, H).png, tool_png) << c.column;
    }
}

TEST_F(panel_test, FilesThatAreNotFullCsvFilesAreLeftOut) {
    const fs::path summary =
        write("20240305120000.csv", "\xEF\xBB\xBFIdent,A01\nTag,north\nFileName,20240305120000.csv\nODR,100\n"
                                    "N_Samples,101\nEND_Summary,0\n");
    const fs::path cut = write("20240306120000.csv", "Ident,A01\nTag,north\nODR,100\n");
    const fs::path missing = dir_ / "20240307120000.csv";

    const panel one = density_panel(env_, {summary, files_[1], cut, missing}, 'x', W, H);
    EXPECT_EQ(one.files, 1U);
    EXPECT_EQ(one.png, density_panel(env_, {files_[1]}, 'x', W, H).png);

    // The newest two that read, however many others lie among them.
    const panel newest = density_panel(env_, {files_[0], files_[1], summary, files_[2], cut}, 'x', W, H, 2);
    EXPECT_EQ(newest.files, 2U);
    EXPECT_EQ(newest.png, density_panel(env_, {files_[1], files_[2]}, 'x', W, H).png);

    const panel none = density_panel(env_, {summary, cut, missing}, 'z', W, H);
    EXPECT_EQ(none.files, 0U);
    EXPECT_TRUE(none.png.empty());
    EXPECT_TRUE(density_panel(env_, {}, 'y', W, H).png.empty());
}

TEST_F(panel_test, TheThreePanelsFromOneReadAreThoseOfEachAxis) {
    std::vector<fs::path> all = files_;
    all.push_back(write("20240305120000.csv", "Ident,A01\nTag,north\nODR,100\nEND_Summary,0\n"));
    const std::array<panel, 3> three = density_panels(env_, all, W, H, 2);
    for (std::size_t i = 0; i < 3; ++i) {
        const panel one = density_panel(env_, all, "xyz"[i], W, H, 2);
        EXPECT_EQ(three[i].files, 2U) << "xyz"[i];
        EXPECT_EQ(three[i].png, one.png) << "xyz"[i];
        EXPECT_EQ(three[i].axes.y.hi, one.axes.y.hi) << "xyz"[i];
    }
    for (const panel& p : density_panels(env_, {all.back()}, W, H)) EXPECT_TRUE(p.png.empty());
}

TEST(panel_axis, AxesNameTheFilteredAccelerationColumns) {
    const struct {
        char axis;
        std::optional<std::size_t> column;
    } cases[] = {{'x', column_index("HAccX")}, {'X', column_index("HAccX")}, {'y', column_index("HAccY")},
                 {'Z', column_index("HAccZ")},  {'w', std::nullopt},         {'3', std::nullopt},
                 {'\0', std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(panel_column(c.axis), c.column) << int(c.axis);
    file_env env;
    EXPECT_THROW(density_panel(env, {}, 'w', W, H), std::invalid_argument);
}

}  // namespace
}  // namespace tsn::plot
