/*
 * Checks the CSV text that a saver makes from a packed measurement block, in its short summary
 * form and its full form with one line per sample. The conversion tests fill a block, load it into
 * a saver through one helper and convert it. Hand-written expectations pin single lines, while
 * whole texts are compared byte for byte with a reference builder that reads the same saver, so
 * both sides start from the same values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>

#include "csv_reference.h"
#include "measure/saver.h"
#include "synthetic_block.h"

namespace {

using block_spec = tsn::measure_block;

std::size_t count_lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Lines count from 0, and line n must exist: past the last newline find returns npos, and npos + 1
// wraps to 0.
std::string line_at(const std::string& s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) pos = s.find('\n', pos) + 1;
    return s.substr(pos, s.find('\n', pos) - pos);
}

// Compares two data-file texts and names the first differing line, without
// printing megabytes of text on failure.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t pos = 0, line = 0;
    while (pos < got.size() && pos < want.size() && got[pos] == want[pos]) {
        if (got[pos] == '\n') ++line;
        ++pos;
    }
    const std::size_t start = got.rfind('\n', pos == 0 ? 0 : pos - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return ::testing::AssertionFailure()
           << "texts differ in line " << line << ":\n  got:  " << got.substr(from, got.find('\n', from) - from)
           << "\n  want: " << want.substr(from, want.find('\n', from) - from);
}

tsn::saver filled(const block_spec& spec) {
    tsn::saver s;
    s.set_identity("tsn-A1", 1709290800.25);
    s.set_data(tsn::pack_block(spec));
    return s;
}

TEST(CsvText, ScaleIsTheDoubleProductOfGAndCountSize) {
    // Compares the bit pattern, so a constant that is off in its last bit fails.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(9.8 * 0.004), tsn::ACC_SCALE_BITS);
}

TEST(CsvText, SummaryHeaderLinesAndFormats) {
    block_spec spec;
    spec.words.resize(tsn::SAMPLE_COUNT);
    spec.summary[41] = 3200.0;     // ODR
    spec.summary[42] = 1234567.0;  // active time, microseconds
    spec.summary[0] = 3.2995;
    spec.summary[43] = 0.5;   // "%.0f" ties go to even
    spec.summary[44] = 1.5;
    // Rounds to zero but keeps its sign, hence "-0" below.
    spec.summary[45] = -0.4;
    // -67.25 is exact in binary, so one decimal is a true tie and goes to the even digit, -67.2.
    spec.summary[49] = -67.25;
    const auto s = filled(spec);
    const auto r = s.main(true);
    EXPECT_EQ(r.ID, "tsn-A1");
    EXPECT_EQ(r.FileName, s.FileName);
    ASSERT_EQ(count_lines(r.text), 39U);
    ASSERT_EQ(r.text.back(), '\n');
    const std::pair<std::size_t, std::string> expect[] = {
        {0, "FileName," + s.FileName}, {1, "ODR,3200"},      {2, "N_Samples,32000"},
        {3, "Act_ms,1234.567"},        {4, "Vdd3V3,3.300"},  {8, "RAccPkXP,0"},
        {9, "RAccPkXN,2"},             {10, "RAccPkYP,-0"},  {14, "HAccPkXP,0.000000"},
        {36, "AP_RSSI,-67.2"},         {37, "Dev_Tmp,0.0"},  {38, "END_Summary,0"},
    };
    for (const auto& [n, text] : expect) EXPECT_EQ(line_at(r.text, n), text) << "line " << n;
    EXPECT_NE(r.FileName.find(".csv"), std::string::npos);
}

TEST(CsvText, NonFiniteSummaryValuesAreWrittenNotRejected) {
    block_spec spec;
    spec.summary[0] = -std::numeric_limits<double>::infinity();
    spec.summary[1] = std::numeric_limits<double>::quiet_NaN();
    // The sign of a NaN must not show: the text is "nan" here too, where some printf
    // implementations write "-nan".
    spec.summary[2] = -std::numeric_limits<double>::quiet_NaN();
    const auto r = filled(spec).main(true);  // ODR 0 does not matter for a summary
    EXPECT_EQ(line_at(r.text, 4), "Vdd3V3,-inf");
    EXPECT_EQ(line_at(r.text, 5), "RAccAveX,nan");
    EXPECT_EQ(line_at(r.text, 6), "RAccAveY,nan");
}

TEST(CsvText, FullFormHasOneLinePerSampleAndZeroStartLine) {
    block_spec spec;
    spec.summary[27] = 0.99;
    spec.summary[28] = 0.98;
    spec.summary[41] = 3200.0;
    spec.words.assign(tsn::SAMPLE_COUNT, 0x40100401);
    spec.words[0] = 0;
    const auto r = filled(spec).main();
    EXPECT_EQ(count_lines(r.text), 39U + 32000U);
    EXPECT_EQ(line_at(r.text, 38), "END_Summary,0");
    EXPECT_EQ(line_at(r.text, 39), "0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,"
                                   "0.000000,0.000000,0.000000,0.000000,0.000000");
    // Second sample: counts (2,2,2), first high-pass output 2 - 0 through three stages.
    EXPECT_EQ(line_at(r.text, 40).substr(0, 27), "0.078400,0.078400,0.078400,");
}

TEST(CsvText, FullFormMatchesPlainPrintfBuilderByteForByte) {
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
        const auto s = filled(tsn::sim::synthetic_block(seed));
        const auto r = s.main();
        ASSERT_TRUE(same_text(r.text, tsn::testing::reference_csv(s, false))) << "seed " << seed;
        ASSERT_TRUE(same_text(s.main(true).text, tsn::testing::reference_csv(s, true)));
    }
}

TEST(CsvText, ExtremeSamplesAndStatesStillMatchPrintf) {
    auto spec = tsn::sim::synthetic_block(4);
    spec.summary[29] = 1e300;  // a damaged initial state: huge then inf values
    spec.summary[32] = -1e17;
    spec.summary[28] = 1.5;     // unstable filter grows to inf, then nan
    spec.summary[41] = 1e-300;  // tiny ODR: huge velocity step
    // In fixed notation 1e300 needs 301 digits before the point, so the reference builder supplies
    // the expected text instead of literals.
    const auto s = filled(spec);
    EXPECT_TRUE(same_text(s.main().text, tsn::testing::reference_csv(s, false)));
}

TEST(CsvText, ZeroOdrFailsTheFullFormWithItsOwnError) {
    // The two zeros compare equal but differ in their sign bit; both must be refused.
    for (const double odr : {0.0, -0.0}) {
        auto spec = tsn::sim::synthetic_block(5);
        spec.summary[41] = odr;
        const auto s = filled(spec);
        try {
            (void)s.main();
            // Reached only if nothing was thrown; an exception of another type passes the handler
            // and fails the test as well.
            FAIL() << "expected a conversion error";
        } catch (const tsn::conversion_error& e) {
            EXPECT_NE(std::string(e.what()).find("ODR"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("tsn-A1"), std::string::npos);
        }
        // The summary still converts with the same zero ODR.
        EXPECT_EQ(count_lines(s.main(true).text), 39U);
    }
}

TEST(CsvText, ConversionLeavesSaverUnchangedAndRepeats) {
    const auto s = filled(tsn::sim::synthetic_block(6));
    const auto words = s.bdata;
    const auto first = s.main();
    EXPECT_EQ(s.bdata, words);
    // A second conversion must start from the same filter states as the first, so nothing may
    // carry over between calls.
    EXPECT_TRUE(same_text(s.main().text, first.text));
}

}  // namespace
