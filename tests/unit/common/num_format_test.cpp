#include "common/num_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <string>

namespace {

// The two ways to the same text: with a 128-bit integer type where the
// compiler has one, and the way 32-bit targets take, which runs here too.
using formatter = char* (*)(char*, double, int) noexcept;
struct named_formatter {
    const char* name;
    formatter fn;
};
void PrintTo(const named_formatter& f, std::ostream* os) { *os << f.name; }
const named_formatter FORMATTERS[] = {
    {"native", tsn::format_fixed},
    {"portable", tsn::detail::format_fixed_portable},
};

std::string printf_text(double v, int prec) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

class FormatFixed : public ::testing::TestWithParam<named_formatter> {
protected:
    std::string text(double v, int prec) const {
        char buf[tsn::FIXED_TEXT_MAX];
        return std::string(buf, GetParam().fn(buf, v, prec));
    }

    // Every finite double must come out exactly as printf writes it.
    void expect_matches_printf(double v) const {
        for (const int prec : {0, 1, 3, 6, 9}) {
            ASSERT_EQ(text(v, prec), printf_text(v, prec))
                << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(v) << " prec " << prec;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, FormatFixed, ::testing::ValuesIn(FORMATTERS),
                         [](const ::testing::TestParamInfo<named_formatter>& p) { return std::string(p.param.name); });

struct fixed_case {
    double value;
    int prec;
    const char* expect;
};

TEST_P(FormatFixed, KnownTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const fixed_case cases[] = {
        {0.5, 0, "0"},         {1.5, 0, "2"},        {2.5, 0, "2"},
        {-0.4, 0, "-0"},       {-0.0, 6, "-0.000000"}, {0.0, 6, "0.000000"},
        {3200.0, 0, "3200"},   {1234.567, 3, "1234.567"},
        {0.0078125, 6, "0.007812"},  // exact tie, rounds to even
        {-1e-7, 6, "-0.000000"},     {5e-324, 6, "0.000000"},
        {std::nan(""), 6, "nan"},    {-std::nan(""), 6, "nan"},
        {inf - inf, 3, "nan"},       {inf, 6, "inf"},
        {-inf, 0, "-inf"},           {123456789.0, 1, "123456789.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.value, c.prec), c.expect) << c.value << " prec " << c.prec;
    }
}

TEST_P(FormatFixed, MatchesPrintfOnExtremes) {
    for (const double v : {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, 0.0, -0.0,
                           4503599627370496.0, 4503599627370495.5, 9007199254740993.0,
                           9.999999999999999e18, 1e19, 18446744073709551615.0, 0.5e-9,
                           1.5e-9, 0.49999999999999994, 999999.9999995}) {
        expect_matches_printf(v);
    }
}

// Mantissas with every bit set, only the top one, or the top and the bottom
// one, at every cut from 1 to 125 bits: the product with the power of ten
// crosses the 64-bit word and the cut lies on either side of it, where the
// two-word arithmetic carries and shifts between words.
TEST_P(FormatFixed, MatchesPrintfAtEveryCut) {
    for (int cut = 1; cut <= 125; ++cut) {
        for (const double m : {4503599627370496.0, 9007199254740991.0, 6755399441055744.0, 4503599627370497.0}) {
            const double v = std::ldexp(m, -cut);
            expect_matches_printf(v);
            expect_matches_printf(-v);
        }
    }
}

TEST_P(FormatFixed, MatchesPrintfOnRandomBitPatterns) {
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 1'000'000; ++i) {
        const double v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) expect_matches_printf(v);
    }
}

TEST_P(FormatFixed, MatchesPrintfOnMeasurementMagnitudes) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mag(-12.0, 6.0);
    for (int i = 0; i < 1'000'000; ++i) {
        const double sign = (rng() & 1) != 0 ? -1.0 : 1.0;
        expect_matches_printf(sign * std::pow(10.0, mag(rng)));
    }
}

// Values with short binary fractions sit exactly on or next to decimal ties.
TEST_P(FormatFixed, MatchesPrintfOnTiesAndNeighbours) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 500'000; ++i) {
        const auto m = static_cast<double>(rng() % 2'000'000'000) - 1e9;
        const int k = static_cast<int>(rng() % 40);
        const double v = std::ldexp(m, -k);
        expect_matches_printf(v);
        expect_matches_printf(std::nextafter(v, INFINITY));
        expect_matches_printf(std::nextafter(v, -INFINITY));
    }
}

TEST(FormatFixedText, AppendsToExistingText) {
    std::string s = "ODR,";
    tsn::append_fixed(s, 3200.0, 0);
    EXPECT_EQ(s, "ODR,3200");
}

}  // namespace
