// Tests of libsigfilt: the in-place filters EEMA and HPF.
#include "sigfilt.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "param_name.h"

namespace {

using Filter = double* (*)(uint32_t, double*, double, double, double);

std::vector<uint64_t> bits(const std::vector<double>& v)
{
    std::vector<uint64_t> out;
    out.reserve(v.size());
    for (double d : v) {
        out.push_back(std::bit_cast<uint64_t>(d));
    }
    return out;
}

// Runs the filter over a copy of x and checks it returns the array it got.
std::vector<double> run(Filter fn, std::vector<double> x, double a, double b, double ini)
{
    double* const data = x.data();
    EXPECT_EQ(fn(static_cast<uint32_t>(x.size()), data, a, b, ini), data);
    return x;
}

// Reference steps with every operation rounded to double on its own: the
// volatile stores keep the compiler from fusing or widening anything.
double step(double a, double in, double b, double state)
{
    volatile double p1 = a * in;
    volatile double p2 = b * state;
    volatile double sum = p1 + p2;
    return sum;
}

std::vector<double> reference_eema(std::vector<double> x, double a, double b, double ini)
{
    double s = ini;
    for (double& v : x) {
        s = step(a, v, b, s);
        v = s;
    }
    return x;
}

std::vector<double> reference_hpf(std::vector<double> x, double a, double b, double ini)
{
    double s = ini;
    for (double& v : x) {
        const double in = v;
        volatile double out = in - s;
        v = out;
        s = step(a, in, b, s);
    }
    return x;
}

std::vector<double> random_signal(std::mt19937_64& rng, size_t n, double lo, double hi)
{
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> x(n);
    for (double& v : x) {
        v = dist(rng);
    }
    return x;
}

struct KnownCase {
    std::string name;
    Filter fn;
    std::vector<double> x;
    double a, b, ini;
    std::vector<double> expected;
};

constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

class SigfiltKnown : public ::testing::TestWithParam<KnownCase> {};

TEST_P(SigfiltKnown, GivesExactBits)
{
    const KnownCase& c = GetParam();
    EXPECT_EQ(bits(run(c.fn, c.x, c.a, c.b, c.ini)), bits(c.expected));
}

const std::vector<double> kMixed = {3.5, -2.0, 1e300, kDenormMin, 0.0, 10.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, SigfiltKnown,
    ::testing::Values(
        KnownCase{"EemaHalves", EEMA, {1, 1, 1}, 0.5, 0.5, 0.0, {0.5, 0.75, 0.875}},
        KnownCase{"HpfHalves", HPF, {1, 1, 1}, 0.5, 0.5, 0.0, {1, 0.5, 0.25}},
        // a=1, b=0: the average is the sample itself.
        KnownCase{"EemaIdentity", EEMA, kMixed, 1.0, 0.0, 7.0, kMixed},
        // ... except that a negative zero becomes positive: -0 + 0*s is +0.
        KnownCase{"EemaIdentityNegativeZero", EEMA, {-0.0}, 1.0, 0.0, 7.0, {0.0}},
        // a=0, b=1: the average never leaves its start value.
        KnownCase{"EemaHold", EEMA, kMixed, 0.0, 1.0, 7.25, {7.25, 7.25, 7.25, 7.25, 7.25, 7.25}},
        // a=1, b=0: first difference, the first against ini.
        KnownCase{"HpfDifference", HPF, {5, 2, -1, 10}, 1.0, 0.0, 1.0, {4, -3, -3, 11}},
        // a=0, b=1: ini is taken off every sample.
        KnownCase{"HpfOffset", HPF, {5, 2, -1, 10}, 0.0, 1.0, 2.5, {2.5, -0.5, -3.5, 7.5}},
        // Subnormal results are kept, not flushed to zero.
        KnownCase{"EemaSubnormal", EEMA, {2 * kDenormMin, 6 * kDenormMin}, 0.5, 0.5, 0.0,
                  {kDenormMin, 3 * kDenormMin}},  // 0.5*denorm_min rounds to even: 0
        KnownCase{"HpfSubnormal", HPF, {2 * kDenormMin, 6 * kDenormMin}, 0.5, 0.0, 0.0,
                  {2 * kDenormMin, 5 * kDenormMin}}),
    ParamName());

TEST(SigfiltBounds, ZeroLengthTouchesNothing)
{
    for (Filter fn : {EEMA, HPF}) {
        std::vector<double> x = {1.5, -2.5, 3.5};
        const std::vector<double> before = x;
        EXPECT_EQ(fn(0, x.data(), 0.5, 0.5, 9.0), x.data());
        EXPECT_EQ(bits(x), bits(before));
    }
}

TEST(SigfiltBounds, WritesOnlyTheFirstNElements)
{
    constexpr uint32_t kN = 37;
    const double sentinel = std::bit_cast<double>(uint64_t{0x7FF4DEADBEEF0001});  // signalling NaN
    for (Filter fn : {EEMA, HPF}) {
        std::vector<double> x(kN + 8, sentinel);
        for (uint32_t i = 0; i < kN; ++i) {
            x[i] = 1.0 + i;
        }
        fn(kN, x.data(), 0.25, 0.75, 1.0);
        for (size_t i = kN; i < x.size(); ++i) {
            EXPECT_EQ(std::bit_cast<uint64_t>(x[i]), std::bit_cast<uint64_t>(sentinel)) << i;
        }
    }
}

// Each result is a*input and b*state rounded separately, then their sum
// rounded. The inputs are chosen so that a fused multiply-add, on either
// product, gives different bits in many places; the check that it does keeps
// the test meaningful.
TEST(SigfiltArithmetic, MatchesUnfusedDoubleArithmetic)
{
    std::mt19937_64 rng(4711);
    const struct {
        double a, b, ini;
    } coeffs[] = {{0.1, 0.9, 0.3}, {1.0 / 3.0, 2.0 / 3.0, -1.7}, {0.7071067811865476, 0.7, 1e-3}};
    for (const auto& c : coeffs) {
        const std::vector<double> x = random_signal(rng, 4000, -1000.0, 1000.0);

        const std::vector<double> ema = reference_eema(x, c.a, c.b, c.ini);
        const std::vector<double> hpf = reference_hpf(x, c.a, c.b, c.ini);
        EXPECT_EQ(bits(run(EEMA, x, c.a, c.b, c.ini)), bits(ema));
        EXPECT_EQ(bits(run(HPF, x, c.a, c.b, c.ini)), bits(hpf));

        size_t fused_input_differs = 0;
        size_t fused_state_differs = 0;
        double s = c.ini;
        for (double v : x) {
            const double unfused = step(c.a, v, c.b, s);
            fused_input_differs += std::fma(c.a, v, c.b * s) != unfused;
            fused_state_differs += std::fma(c.b, s, c.a * v) != unfused;
            s = unfused;
        }
        EXPECT_GT(fused_input_differs, x.size() / 20);
        EXPECT_GT(fused_state_differs, x.size() / 20);
    }
}

// HPF is the sample minus the running average of the samples before it:
// HPF(x)[i] = x[i] - L[i-1], L the EEMA of x with L[-1] = ini.
TEST(SigfiltArithmetic, HpfIsSampleMinusPreviousAverage)
{
    std::mt19937_64 rng(99);
    for (const auto& [a, b, ini] : {std::tuple{0.05, 0.95, 12.0}, std::tuple{0.5, 0.25, -3.0},
                                    std::tuple{1.5, -0.5, 0.0}}) {
        const std::vector<double> x = random_signal(rng, 2000, -50.0, 50.0);
        const std::vector<double> avg = run(EEMA, x, a, b, ini);
        const std::vector<double> hpf = run(HPF, x, a, b, ini);
        ASSERT_EQ(hpf.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const double previous = i == 0 ? ini : avg[i - 1];
            ASSERT_EQ(std::bit_cast<uint64_t>(hpf[i]), std::bit_cast<uint64_t>(x[i] - previous))
                << "sample " << i;
        }
    }
}

// Overflow follows IEEE, nothing is clamped: the average becomes infinite and
// stays so, and the high-pass measures later samples against it.
TEST(SigfiltArithmetic, OverflowFollowsIeee)
{
    const std::vector<double> x = {1e308, 1e308, 1.0};
    const std::vector<double> avg = run(EEMA, x, 1.0, 1.0, 0.0);
    EXPECT_EQ(avg[0], 1e308);
    EXPECT_EQ(avg[1], std::numeric_limits<double>::infinity());
    EXPECT_EQ(avg[2], std::numeric_limits<double>::infinity());
    const std::vector<double> hpf = run(HPF, x, 1.0, 1.0, 0.0);
    EXPECT_EQ(hpf[0], 1e308);
    EXPECT_EQ(hpf[1], 0.0);
    EXPECT_EQ(hpf[2], -std::numeric_limits<double>::infinity());
}

}  // namespace
