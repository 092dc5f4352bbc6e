/*
 * Checks that a raised stop flag cuts the sample lines from a CSV conversion and marks the result
 * incomplete, while summaries and conversions without the flag stay whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "measure/saver.h"
#include "synthetic_block.h"

namespace {

TEST(CsvStop, StopFlagLeavesOnlyTheHeader) {
    tsn::saver s;
    s.set_identity("tsn-A1", 1709290800.0);
    s.set_data(tsn::pack_block(tsn::sim::synthetic_block(1)));
    // Counts newlines: 39 header lines plus one per sample make 32039.
    const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    std::atomic<bool> stop{false};
    // A flag that is passed but not raised must cut nothing.
    ASSERT_EQ(lines(s.main(false, &stop).text), 39 + 32000);
    ASSERT_EQ(lines(s.main().text), 39 + 32000);
    EXPECT_TRUE(s.main(false, &stop).complete);

    stop = true;  // the station shuts down
    const auto r = s.main(false, &stop);
    EXPECT_EQ(lines(r.text), 39);
    EXPECT_TRUE(r.text.ends_with("END_Summary,0\n"));
    EXPECT_FALSE(r.complete) << "a cut text says so: it must never be stored as a data file";
    EXPECT_TRUE(s.main(true, &stop).complete) << "a summary has no sample lines to cut";
    EXPECT_EQ(lines(s.main().text), 39 + 32000) << "a conversion without the flag is not stopped";
}

}  // namespace
