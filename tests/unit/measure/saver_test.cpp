// The saver's block and identity: set_data fills the summary values and
// sample words from a block's bytes (the codec is tested with
// proto/measure_block.h) and refuses other lengths; the data file name
// follows the station's time zone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure/saver.h"
#include "time_zone.h"

namespace {

TEST(SaverSetData, SplitsSummaryAndWordsLittleEndian) {
    tsn::measure_block spec;
    for (std::size_t i = 0; i < spec.summary.size(); ++i) spec.summary[i] = 0.25 * static_cast<double>(i) - 3.0;
    spec.words.resize(tsn::SAMPLE_COUNT);
    for (std::size_t i = 0; i < spec.words.size(); ++i) spec.words[i] = static_cast<std::uint32_t>(i * 2654435761U);
    const auto bytes = tsn::pack_block(spec);
    ASSERT_EQ(bytes.size(), tsn::MEASURE_BLOCK_SIZE);

    tsn::saver s;
    s.set_data(bytes);
    EXPECT_EQ(s.dbldata.size(), 56U);
    EXPECT_EQ(s.bdata.size(), 32000U);
    for (std::size_t i = 0; i < 56; ++i) EXPECT_EQ(s.dbldata[i], spec.summary[i]) << i;
    EXPECT_EQ(s.bdata, spec.words);
    EXPECT_EQ(bytes[448], 0x00);  // word 0 is 0; word 1 starts with its low byte
    EXPECT_EQ(bytes[452], static_cast<std::uint8_t>(2654435761U & 0xFF));
}

TEST(SaverSetData, RejectsLengthsThatAreNotWholeWords) {
    tsn::saver s;
    for (const std::size_t len : {std::size_t{0}, std::size_t{447}, std::size_t{449}, std::size_t{128447}}) {
        std::vector<std::uint8_t> bytes(len);
        EXPECT_THROW(s.set_data(bytes), std::invalid_argument) << len;
    }
    std::vector<std::uint8_t> bytes(448 + 8);
    s.set_data(bytes);
    EXPECT_EQ(s.bdata.size(), 2U);
}

TEST(LocalZone, FileNameFollowsStationTimeZoneAndDropsFraction) {
    struct zone_case {
        const char* tz;
        double ts;
        const char* expect;
    };
    const zone_case cases[] = {
        {"Europe/Berlin", 1709290800.999, "20240301120000.csv"},
        {"UTC", 1709290800.999, "20240301110000.csv"},
        {"Asia/Tokyo", 1709290800.0, "20240301200000.csv"},
        // Berlin's clock jumps from 02:00 to 03:00 on 31 March 2024.
        {"Europe/Berlin", 1711846799.5, "20240331015959.csv"},
        {"Europe/Berlin", 1711846800.0, "20240331030000.csv"},
        {"UTC", 59.999999, "19700101000059.csv"},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        const tsn::testing::zone_guard z(c.tz);
        if (!z.set()) {
            skipped = true;
            continue;
        }
        tsn::saver s;
        s.set_identity("node-07", c.ts);
        EXPECT_EQ(s.FileName, c.expect) << c.tz << " " << c.ts;
        EXPECT_EQ(s.ID, "node-07");
        EXPECT_EQ(s.ts, c.ts);
    }
    if (skipped) GTEST_SKIP() << "the rows in Europe/Berlin: " << tsn::testing::NO_DST_ZONES_HERE;
}

}  // namespace
