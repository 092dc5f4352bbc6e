// Tests of libdensgrid: plot() draws one trace into a hit-count image.
//
// Every image and span array is surrounded by guard cells holding a sentinel,
// and every test checks the guards, so a write outside the caller's buffers
// fails the test even without AddressSanitizer.
#include "densgrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "param_name.h"

// Found by argument-dependent lookup, so beside the span type (global).
static bool operator==(const densgrid_span& a, const densgrid_span& b)
{
    return a.row_max == b.row_max && a.row_min == b.row_min;
}

static void PrintTo(const densgrid_span& s, std::ostream* os)
{
    *os << "(" << s.row_max << "," << s.row_min << ")";
}

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kGuard = 64;
constexpr uint32_t kGuardCell = 0xA5A5A5A5u;
constexpr densgrid_span kGuardSpan{0x5A5A5A5A, -0x5A5A5A5A};
// What the span array holds before a call: not the empty marker, so a call
// that fails to reset the spans shows.
constexpr densgrid_span kStaleSpan{7, 3};

struct Trace {
    double x0, x1;  // x_range
    double y0, y1;  // y_range
    double t0, t1;  // sample_range
    std::vector<double> values;
};

// An image and its span scratch, each inside guard cells.
class Canvas {
public:
    Canvas(uint32_t width, uint32_t height)
        : width_(width), height_(height),
          cells_(2 * kGuard + size_t{width} * height, kGuardCell),
          spans_(2 * kGuard + width, kGuardSpan)
    {
        std::fill(cells_.begin() + kGuard, cells_.end() - kGuard, 0u);
        std::fill(spans_.begin() + kGuard, spans_.end() - kGuard, kStaleSpan);
    }

    int32_t draw(const Trace& t)
    {
        const double xr[2] = {t.x0, t.x1};
        const double yr[2] = {t.y0, t.y1};
        const double tr[2] = {t.t0, t.t1};
        return plot(cells_.data() + kGuard, width_, height_, spans_.data() + kGuard, xr, yr,
                    t.values.data(), static_cast<uint32_t>(t.values.size()), tr);
    }

    std::vector<uint32_t> image() const { return {cells_.begin() + kGuard, cells_.end() - kGuard}; }
    std::vector<densgrid_span> spans() const { return {spans_.begin() + kGuard, spans_.end() - kGuard}; }
    void set_image(const std::vector<uint32_t>& image) { std::copy(image.begin(), image.end(), cells_.begin() + kGuard); }

    void expect_guards_intact() const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            EXPECT_EQ(cells_[i], kGuardCell) << "image guard before, cell " << i;
            EXPECT_EQ(cells_[cells_.size() - kGuard + i], kGuardCell) << "image guard after, cell " << i;
            EXPECT_EQ(spans_[i], kGuardSpan) << "span guard before, record " << i;
            EXPECT_EQ(spans_[spans_.size() - kGuard + i], kGuardSpan) << "span guard after, record " << i;
        }
    }

private:
    uint32_t width_, height_;
    std::vector<uint32_t> cells_;
    std::vector<densgrid_span> spans_;
};

// ---- reference ---------------------------------------------------------------
// A plain restatement of the drawing rules, written independently of the
// library: floor from <cmath>, explicit range checks, and the segment walked
// over every boundary between its end columns unless that is impractically
// many (then only the boundaries that can reach the image).

int32_t ref_nearest(double z)
{
    const double fl = std::floor(z + 0.5);
    if (std::isnan(fl) || fl < -2147483648.0 || fl > 2147483647.0) {
        return kMin;
    }
    return static_cast<int32_t>(fl);
}

void ref_plot(std::vector<uint32_t>& image, uint32_t width, uint32_t height,
              std::vector<densgrid_span>& spans, const Trace& t)
{
    spans.assign(width, densgrid_span{-10, -1});
    auto update = [&](int64_t c, int64_t r) {
        if (c < 0 || c >= int64_t{width}) {
            return;
        }
        densgrid_span& s = spans[static_cast<size_t>(c)];
        if (s.row_max < s.row_min) {
            s.row_max = s.row_min = static_cast<int32_t>(r);
        } else {
            s.row_max = static_cast<int32_t>(std::max<int64_t>(s.row_max, r));
            s.row_min = static_cast<int32_t>(std::min<int64_t>(s.row_min, r));
        }
    };
    const double wd = static_cast<double>(width) - 1.0;
    const double hd = static_cast<double>(height) - 1.0;
    const double cd = static_cast<double>(t.values.size()) - 1.0;
    const double f = (((t.t1 - t.t0) * wd) / cd) / (t.x1 - t.x0);
    const double e = ((t.t0 - t.x0) * wd) / (t.x1 - t.x0);
    const double h = -hd / (t.y1 - t.y0);
    const double o = (-h) * t.y1;

    int64_t i = std::max<int64_t>(ref_nearest(-(1 + e) / f), 0);
    int64_t prev_col = 0;
    double prev_w = 0.0, prev_p = 0.0;
    bool visited = false;
    for (; i < static_cast<int64_t>(t.values.size()); ++i) {
        const double w = static_cast<double>(i) * f + e;
        const int64_t col = ref_nearest(w);
        const double p = h * t.values[static_cast<size_t>(i)] + o;
        const int64_t row = ref_nearest(p);
        if (col >= 0) {
            update(col, row);
            if (visited) {
                const double s = (p - prev_p) / (w - prev_w);
                const double q = prev_p - s * prev_w;
                int64_t first = prev_col;
                int64_t last = col - 1;
                if (last - first > (int64_t{1} << 22)) {
                    first = std::max<int64_t>(first, -1);
                    last = std::min<int64_t>(last, int64_t{width} - 1);
                }
                for (int64_t k = first; k <= last; ++k) {
                    const int64_t r = ref_nearest(s * (static_cast<double>(k) + 0.5) + q);
                    update(k, r);
                    update(k + 1, r);
                }
            }
            if (col >= int64_t{width}) {
                break;
            }
        }
        prev_col = col;
        prev_w = w;
        prev_p = p;
        visited = true;
    }
    for (uint32_t c = 0; c < width; ++c) {
        for (int64_t r = 0; r < int64_t{height}; ++r) {
            if (r >= spans[c].row_min && r <= spans[c].row_max) {
                uint32_t& cell = image[static_cast<size_t>(r) * width + c];
                if (cell < 0x7FFFFFFFu) {
                    ++cell;
                }
            }
        }
    }
}

// ---- worked examples -------------------------------------------------------

struct Example {
    std::string name;
    uint32_t width, height;
    Trace trace;
    std::vector<std::pair<size_t, uint32_t>> preset;  // (cell index, count) before the call
    std::vector<uint32_t> expected;                   // image after the call, top row first
    std::optional<std::vector<densgrid_span>> spans;  // spans after the call, if checked
};

const Trace kRamp{0, 4, 0, 4, 0, 4, {0, 1, 2, 3, 4}};
const Trace kFlat{0, 4, 0, 4, 0, 4, {2, 2, 2, 2, 2}};

const std::vector<uint32_t> kRampImage = {
    0, 0, 0, 0, 1,  //
    0, 0, 0, 1, 1,  //
    0, 0, 1, 1, 0,  //
    0, 1, 1, 0, 0,  //
    1, 1, 0, 0, 0,
};

std::vector<Example> examples()
{
    const densgrid_span empty{-10, -1};
    return {
        {"Ramp", 5, 5, kRamp, {}, kRampImage, {{{4, 4}, {4, 3}, {3, 2}, {2, 1}, {1, 0}}}},
        {"Flat", 5, 5, kFlat, {},
         {
             0, 0, 0, 0, 0,  //
             0, 0, 0, 0, 0,  //
             1, 1, 1, 1, 1,  //
             0, 0, 0, 0, 0,  //
             0, 0, 0, 0, 0,
         },
         {{{2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}}}},
        // Starts at sample 1 (column -1); sample 8 is the first past the right
        // edge and ends the trace.
        {"PartlyOffImage", 6, 4, {0, 5, 0, 3, -2, 7, {0, 3, 10, -5, 1, 2, 2, 2, 2, 2}}, {},
         {
             1, 0, 0, 0, 0, 0,  //
             1, 1, 0, 1, 1, 1,  //
             0, 1, 1, 1, 0, 0,  //
             0, 1, 1, 0, 0, 0,
         },
         {{{1, -7}, {8, 1}, {5, 2}, {2, 1}, {1, 1}, {1, 1}}}},
        // Full cells stay as they are; one below full becomes full.
        {"Saturation", 5, 5, kFlat, {{10, 0x7FFFFFFFu}, {11, 0xFFFFFFFFu}, {12, 0x7FFFFFFEu}, {0, 0xFFFFFFFFu}},
         {
             0xFFFFFFFFu, 0, 0, 0, 0,                                  //
             0, 0, 0, 0, 0,                                            //
             0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu, 1, 1,               //
             0, 0, 0, 0, 0,                                            //
             0, 0, 0, 0, 0,
         },
         std::nullopt},
        // The NaN sample's row is INT32_MIN: column 1 then counts from the top
        // down to its row_max, column 2 holds nothing else and is skipped.
        {"NaNSample", 5, 5, {0, 4, 0, 4, 0, 4, {0, 1, kNaN, 3, 4}}, {},
         {
             0, 1, 0, 1, 1,  //
             0, 1, 0, 1, 1,  //
             0, 1, 0, 0, 0,  //
             0, 1, 0, 0, 0,  //
             1, 1, 0, 0, 0,
         },
         {{{4, 4}, {4, kMin}, {kMin, kMin}, {1, kMin}, {1, 0}}}},
        // t0 == t1: all samples in column 2, no segment; each cell once.
        {"OneColumn", 5, 5, {0, 4, 0, 4, 2, 2, {0, 3, 1}}, {},
         {
             0, 0, 0, 0, 0,  //
             0, 0, 1, 0, 0,  //
             0, 0, 1, 0, 0,  //
             0, 0, 1, 0, 0,  //
             0, 0, 1, 0, 0,
         },
         {{empty, empty, {4, 1}, empty, empty}}},
    };
}

class DensgridExample : public ::testing::TestWithParam<Example> {};

TEST_P(DensgridExample, DrawsExpectedCellsAndSpans)
{
    const Example& ex = GetParam();
    Canvas canvas(ex.width, ex.height);
    std::vector<uint32_t> before(size_t{ex.width} * ex.height, 0u);
    for (const auto& [index, value] : ex.preset) {
        before[index] = value;
    }
    canvas.set_image(before);

    EXPECT_EQ(canvas.draw(ex.trace), 0);
    EXPECT_EQ(canvas.image(), ex.expected);
    if (ex.spans) {
        EXPECT_EQ(canvas.spans(), *ex.spans);
    }
    canvas.expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Examples, DensgridExample, ::testing::ValuesIn(examples()),
                         ParamName());

TEST(DensgridCounting, SecondTraceAddsOneHitPerCell)
{
    Canvas canvas(5, 5);
    canvas.draw(kRamp);
    canvas.draw(kRamp);
    std::vector<uint32_t> twice = kRampImage;
    for (uint32_t& c : twice) {
        c *= 2;
    }
    EXPECT_EQ(canvas.image(), twice);
    canvas.expect_guards_intact();
}

// ---- traces that leave the image untouched ---------------------------------

struct Blank {
    std::string name;
    uint32_t width, height;
    Trace trace;
};

class DensgridDrawsNothing : public ::testing::TestWithParam<Blank> {};

TEST_P(DensgridDrawsNothing, LeavesImageUnchanged)
{
    const Blank& b = GetParam();
    Canvas canvas(b.width, b.height);
    std::vector<uint32_t> before(size_t{b.width} * b.height);
    for (size_t i = 0; i < before.size(); ++i) {
        before[i] = static_cast<uint32_t>(i * 2654435761u) >> 4;
    }
    canvas.set_image(before);
    EXPECT_EQ(canvas.draw(b.trace), 0);
    EXPECT_EQ(canvas.image(), before);
    canvas.expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DensgridDrawsNothing,
    ::testing::Values(Blank{"WhollyAbove", 5, 5, {0, 4, 0, 4, 0, 4, {10, 11, 12, 13, 14}}},
                      Blank{"WhollyBelow", 5, 5, {0, 4, 0, 4, 0, 4, {-10, -11, -12, -13, -14}}},
                      Blank{"OneSample", 5, 5, {0, 4, 0, 4, 0, 4, {2}}},
                      Blank{"NoSample", 5, 5, {0, 4, 0, 4, 0, 4, {}}},
                      Blank{"EmptyXRange", 5, 5, {1, 1, 0, 4, 0, 4, {0, 1, 2, 3, 4}}},
                      Blank{"EmptyYRange", 5, 5, {0, 4, 2, 2, 0, 4, {0, 1, 2, 3, 4}}},
                      Blank{"NoColumns", 0, 5, {0, 4, 0, 4, 0, 4, {0, 1, 2, 3, 4}}},
                      Blank{"AllLeftOfImage", 5, 5, {0, 4, 0, 4, -20, -2, {0, 1, 2, 3, 4}}},
                      Blank{"AllRightOfImage", 5, 5, {0, 4, 0, 4, 5, 20, {0, 1, 2, 3, 4}}},
                      Blank{"AllNaN", 5, 5, {0, 4, 0, 4, 0, 4, {kNaN, kNaN, kNaN}}}),
    ParamName());

// ---- rounding of positions to cells ----------------------------------------

// A single column is drawn (t0 == t1 == t puts every sample at column
// position t); the cells hit show where positions round to.
struct Rounding {
    std::string name;
    double t;                     // column position of the samples
    std::vector<double> values;   // row position of value v is 4 - v
    int col;                      // column drawn, -1 for none
    int first_row, last_row;      // rows drawn in it
};

class DensgridRounding : public ::testing::TestWithParam<Rounding> {};

TEST_P(DensgridRounding, HalvesGoUpAndOutOfRangeIsMin)
{
    const Rounding& c = GetParam();
    Canvas canvas(5, 5);
    canvas.draw({0, 4, 0, 4, c.t, c.t, c.values});
    std::vector<uint32_t> expected(25, 0u);
    if (c.col >= 0) {
        for (int r = c.first_row; r <= c.last_row; ++r) {
            expected[static_cast<size_t>(r * 5 + c.col)] = 1;
        }
    }
    EXPECT_EQ(canvas.image(), expected);
    canvas.expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DensgridRounding,
    ::testing::Values(
        Rounding{"ColumnHalfBelowZeroIsZero", -0.5, {2, 2}, 0, 2, 2},
        Rounding{"ColumnJustBelowHalfIsOff", -0.5000001, {2, 2}, -1, 0, 0},
        Rounding{"ColumnJustBelowLastHalf", 4.4999999, {2, 2}, 4, 2, 2},
        Rounding{"ColumnLastHalfIsOff", 4.5, {2, 2}, -1, 0, 0},
        Rounding{"ColumnHalfRoundsUp", 1.5, {2, 2}, 2, 2, 2},
        Rounding{"RowHalfAboveTopIsTop", 2, {4.5, 4.5}, 2, 0, 0},
        Rounding{"RowBeyondHalfAboveTopIsOff", 2, {4.5000001, 4.5000001}, -1, 0, 0},
        Rounding{"RowHalfBelowBottomIsOff", 2, {-0.5, -0.5}, -1, 0, 0},
        Rounding{"RowJustInsideBottom", 2, {-0.4999999, -0.4999999}, 2, 4, 4},
        Rounding{"RowHalfRoundsUp", 2, {2.5, 2.5}, 2, 2, 2},
        // Row positions far below the image: the largest int32 row still
        // counts as below (down to the bottom); one past it is INT32_MIN and
        // counts as above (up to the top).
        Rounding{"RowAtInt32Max", 2, {2, -2147483643.4}, 2, 2, 4},
        Rounding{"RowPastInt32Max", 2, {2, -2147483643.6}, 2, 0, 2},
        Rounding{"RowHalfPastInt32Max", 2, {2, -2147483643.5}, 2, 0, 2},
        Rounding{"RowInfinite", 2, {2, -kInf}, 2, 0, 2},
        Rounding{"RowHugeNegative", 2, {2, 1e300}, 2, 0, 2}),
    ParamName());

// ---- against the reference -------------------------------------------------

struct Extreme {
    std::string name;
    uint32_t width, height;
    Trace trace;
};

std::vector<double> alternating(size_t n, double a, double b)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = i % 2 ? b : a;
    }
    return v;
}

std::vector<double> ramp(size_t n, double from, double step)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = from + static_cast<double>(i) * step;
    }
    return v;
}

void expect_matches_reference(uint32_t width, uint32_t height, const Trace& trace,
                              const std::vector<uint32_t>& before)
{
    Canvas canvas(width, height);
    canvas.set_image(before);
    EXPECT_EQ(canvas.draw(trace), 0);

    std::vector<uint32_t> image = before;
    std::vector<densgrid_span> spans;
    ref_plot(image, width, height, spans, trace);
    EXPECT_EQ(canvas.image(), image);
    EXPECT_EQ(canvas.spans(), spans);
    canvas.expect_guards_intact();
}

class DensgridOffImage : public ::testing::TestWithParam<Extreme> {};

TEST_P(DensgridOffImage, StaysInsideBuffersAndMatchesReference)
{
    const Extreme& x = GetParam();
    expect_matches_reference(x.width, x.height, x.trace, std::vector<uint32_t>(size_t{x.width} * x.height, 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DensgridOffImage,
    ::testing::Values(
        Extreme{"SteepSegments", 16, 12, {0, 10, -1, 1, 0, 10, alternating(41, -1e6, 1e6)}},
        Extreme{"SteepAcrossInfinities", 16, 12, {0, 10, -1, 1, 0, 10, alternating(41, -kInf, kInf)}},
        Extreme{"HugeValues", 16, 12, {0, 10, -1, 1, 0, 10, alternating(41, -1e308, 1e308)}},
        Extreme{"HugeRange", 16, 12, {0, 10, -1e308, 1e308, 0, 10, alternating(41, -1e308, 1e308)}},
        Extreme{"StartsFarLeft", 16, 12, {0, 10, -1, 1, -1e12, 10, alternating(1000, -0.5, 0.5)}},
        Extreme{"EndsFarRight", 16, 12, {0, 10, -1, 1, 0, 1e12, alternating(1000, -0.5, 0.5)}},
        Extreme{"NeighboursFarApart", 16, 12, {0, 10, -1, 1, -1e15, 1e15, {0.5, -0.5, 0.9}}},
        Extreme{"NeighboursBeyondInt32", 16, 12, {0, 10, -1, 1, -1e300, 1e300, {0.5, -0.5, 0.9}}},
        Extreme{"SegmentFromFarLeft", 16, 12, {0, 10, -1, 1, -3e6, 9, {5, -0.3, 0.2}}},
        Extreme{"SegmentToFarRight", 16, 12, {0, 10, -1, 1, 2, 4e6, {0.3, -0.2, -5}}},
        Extreme{"ReversedXRange", 16, 12, {10, 0, -1, 1, 0, 10, ramp(30, -1.2, 0.08)}},
        Extreme{"ReversedYRange", 16, 12, {0, 10, 1, -1, 0, 10, ramp(30, -1.2, 0.08)}},
        Extreme{"SamplesBackwards", 16, 12, {0, 10, -1, 1, 12, -3, ramp(30, -1.2, 0.08)}},
        Extreme{"SingleCell", 1, 1, {0, 10, -1, 1, 0, 10, ramp(30, -1.2, 0.08)}},
        Extreme{"SingleRow", 16, 1, {0, 10, -1, 1, 0, 10, ramp(30, -1.2, 0.08)}},
        Extreme{"SingleColumn", 1, 12, {0, 10, -1, 1, 0, 10, ramp(30, -1.2, 0.08)}},
        Extreme{"InfiniteSampleRange", 16, 12, {0, 10, -1, 1, -kInf, kInf, ramp(30, -1.2, 0.08)}},
        Extreme{"NaNSampleRange", 16, 12, {0, 10, -1, 1, kNaN, 10, ramp(30, -1.2, 0.08)}}),
    ParamName());

// Dense square waves whose level flips exactly where a column ends: the
// boundary rows of the segments between columns stick out of both columns'
// spans, so they show whatever way samples sharing a column are taken
// together. Every density from 17 to 64 samples per column shifts where
// column ends fall against any grouping of the samples.
TEST(DensgridDense, StepsAtColumnEndsMatchReference)
{
    constexpr uint32_t kWidth = 24;
    for (uint32_t per_column = 17; per_column <= 64; ++per_column) {
        // Sample i sits at column position i / per_column.
        const uint32_t count = (kWidth - 1) * per_column + 1;
        Trace t{0, kWidth - 1.0, 0, 1, 0, kWidth - 1.0, std::vector<double>(count)};
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t col = (2 * i + per_column) / (2 * per_column);  // nearest column
            // Level per column, and every other sample a row off it.
            t.values[i] = (col % 2 ? 0.9 : 0.1) + (i % 2 ? 0.05 : -0.05);
        }
        SCOPED_TRACE("samples per column " + std::to_string(per_column));
        expect_matches_reference(kWidth, 20, t, std::vector<uint32_t>(kWidth * 20, 0u));
    }
}

// Random traces of every shape, drawn onto images holding random counts
// (some full), must give exactly the reference image and spans. Specials
// (NaN, infinities, huge values) are sprinkled into dense traces too, where
// samples sharing a column are taken together.
TEST(DensgridRandom, MatchesReference)
{
    std::mt19937_64 rng(20240611);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto end_point = [&] { return static_cast<double>(static_cast<int>(below(4001)) - 2000) / 16.0; };
    for (int n = 0; n < 900; ++n) {
        const uint32_t width = below(40);
        const uint32_t height = 1 + below(30);
        Trace t{end_point(), end_point(), end_point(), end_point(), end_point(), end_point(), {}};
        switch (below(6)) {
        case 0:
            t.t0 = t.x0;
            t.t1 = t.x1;
            break;
        case 1:
            t.t0 = t.x0 - 1e7;
            break;
        case 2:
            t.t1 = t.x1 + 1e7;
            break;
        case 3:
            t.t1 = t.t0;
            break;
        default:
            break;
        }
        // Short traces, and dense ones that dwell many samples in a column.
        // Noisy ones; smooth ones; and square waves, whose jumps, wherever
        // they fall, make the segments between columns show in the spans.
        t.values.resize(n % 2 ? below(300) : below(6000));
        const uint32_t shape = below(3);
        const uint32_t special_rate = below(2) ? 50 : 3000;
        const double period = 1.0 + below(5000);
        const uint32_t toggle_rate = 1 + below(100);
        std::uniform_real_distribution<double> around(-0.5, 1.5);
        std::uniform_real_distribution<double> jitter(-0.01, 0.01);
        double level = around(rng);
        for (size_t i = 0; i < t.values.size(); ++i) {
            double& v = t.values[i];
            switch (below(special_rate)) {
            case 0: v = kNaN; break;
            case 1: v = kInf; break;
            case 2: v = -kInf; break;
            case 3: v = (below(2) ? 1 : -1) * std::ldexp(1.0, static_cast<int>(below(1000))); break;
            default: {
                double u = around(rng);
                if (shape == 1) {
                    u = 0.5 + 0.7 * std::sin(static_cast<double>(i) / period) + jitter(rng);
                } else if (shape == 2) {
                    level = below(toggle_rate) == 0 ? around(rng) : level;
                    u = level;
                }
                v = t.y0 + u * (t.y1 - t.y0);
                break;
            }
            }
        }
        std::vector<uint32_t> before(size_t{width} * height);
        for (uint32_t& c : before) {
            const uint32_t r = below(40);
            c = r == 0 ? 0xFFFFFFFFu : r == 1 ? 0x7FFFFFFFu : r == 2 ? 0x7FFFFFFEu : r;
        }
        SCOPED_TRACE("trace " + std::to_string(n));
        expect_matches_reference(width, height, t, before);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

}  // namespace
