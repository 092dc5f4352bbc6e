#include <gtest/gtest.h>

#include <algorithm>

#include "measure/saver.h"
#include "synthetic_block.h"

namespace {

TEST(CsvStop, StopRequestLeavesOnlyTheHeaderAndLasts) {
    tsn::saver s;
    s.set_identity("tsn-A1", 1709290800.0);
    s.set_data(tsn::pack_block(tsn::sim::synthetic_block(1)));
    const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    ASSERT_EQ(lines(s.main().text), 39 + 32000);
    EXPECT_FALSE(tsn::stop_requested());

    tsn::saver other;  // any saver's stop applies to all conversions
    other.stop();
    EXPECT_TRUE(tsn::stop_requested());
    const auto r = s.main();
    EXPECT_EQ(lines(r.text), 39);
    EXPECT_TRUE(r.text.ends_with("END_Summary,0\n"));
    EXPECT_EQ(lines(s.main().text), 39);
}

}  // namespace
