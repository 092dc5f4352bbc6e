#include "common/num_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

std::string printf_text(double v, int prec) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

struct fixed_case {
    double value;
    int prec;
    const char* expect;
};

TEST(FormatFixed, KnownTexts) {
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
        EXPECT_EQ(tsn::fixed_text(c.value, c.prec), c.expect) << c.value << " prec " << c.prec;
    }
}

// Every finite double must come out exactly as printf writes it.
void expect_matches_printf(double v) {
    for (const int prec : {0, 1, 3, 6, 9}) {
        ASSERT_EQ(tsn::fixed_text(v, prec), printf_text(v, prec))
            << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(v) << " prec " << prec;
    }
}

TEST(FormatFixed, MatchesPrintfOnExtremes) {
    for (const double v : {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, 0.0, -0.0,
                           4503599627370496.0, 4503599627370495.5, 9007199254740993.0,
                           9.999999999999999e18, 1e19, 18446744073709551615.0, 0.5e-9,
                           1.5e-9, 0.49999999999999994, 999999.9999995}) {
        expect_matches_printf(v);
    }
}

TEST(FormatFixed, MatchesPrintfOnRandomBitPatterns) {
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 1'000'000; ++i) {
        const double v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) expect_matches_printf(v);
    }
}

TEST(FormatFixed, MatchesPrintfOnMeasurementMagnitudes) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mag(-12.0, 6.0);
    for (int i = 0; i < 1'000'000; ++i) {
        const double sign = (rng() & 1) != 0 ? -1.0 : 1.0;
        expect_matches_printf(sign * std::pow(10.0, mag(rng)));
    }
}

// Values with short binary fractions sit exactly on or next to decimal ties.
TEST(FormatFixed, MatchesPrintfOnTiesAndNeighbours) {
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

TEST(FormatFixed, AppendsToExistingText) {
    std::string s = "ODR,";
    tsn::append_fixed(s, 3200.0, 0);
    EXPECT_EQ(s, "ODR,3200");
}

}  // namespace
