// The measurement block's bytes: the sample word (fields, sign, shift, and
// packing back), and a block packed and unpacked little-endian, with the
// lengths that are no block.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "proto/measure_block.h"

namespace {

using tsn::axis_counts;

// A word holds x in bits 0 to 9, y in bits 10 to 19 and z in bits 20 to 29, each in two's
// complement, and in its top two bits a shift that scales all three.
TEST(ParseSampleWord, DecodesFieldsSignAndShift) {
    struct word_case {
        std::uint32_t word;
        axis_counts expect;
    };
    // Worked through for 0xC01801FF: the shift is 3, x is 0x1FF = 511 and gives 4088, y is 0x200 =
    // -512 and gives -4096, z is 1 and gives 8.
    const word_case cases[] = {
        {0x00000000, {0, 0, 0}},       {0x3FFFFFFF, {-1, -1, -1}},
        {0xFFFFFFFF, {-8, -8, -8}},    {0x000001FF, {511, 0, 0}},
        {0x00000200, {-512, 0, 0}},    {0x000003FF, {-1, 0, 0}},
        {0xC0000200, {-4096, 0, 0}},   {0x40100401, {2, 2, 2}},
        {0x8007FC01, {4, 2044, 0}},    {0xC01801FF, {4088, -4096, 8}},
    };
    for (const auto& c : cases) {
        const auto got = tsn::parse(c.word);
        EXPECT_EQ(got, c.expect) << std::hex << c.word << " -> " << std::dec << got.x << ","
                                 << got.y << "," << got.z;
    }
}

TEST(ParseSampleWord, RoundTripsEveryFieldValueAtEveryShift) {
    for (unsigned shift = 0; shift < 4; ++shift) {
        for (int f = -512; f < 512; ++f) {
            // f = -512 at shift 3 gives -4096, the lowest count a word can hold. The y passed
            // below is (-f - 1) at the same scale, so it runs the other way and never equals x.
            const int count = f * (1 << shift);
            const auto got = tsn::parse(tsn::pack_word(count, -count - (1 << shift), count, shift));
            ASSERT_EQ(got.x, count);
            ASSERT_EQ(got.z, count);
            if (f != 511) {
                ASSERT_EQ(got.y, -count - (1 << shift));
            }
        }
    }
}

TEST(BlockBytes, SplitsSummaryAndWordsLittleEndian) {
    tsn::measure_block spec;
    for (std::size_t i = 0; i < spec.summary.size(); ++i) spec.summary[i] = 0.25 * static_cast<double>(i) - 3.0;
    spec.words.resize(tsn::SAMPLE_COUNT);
    // The product is cut to 32 bits; the multiplier is odd, so no two words are equal and a
    // swapped or repeated word would show.
    for (std::size_t i = 0; i < spec.words.size(); ++i) spec.words[i] = static_cast<std::uint32_t>(i * 2654435761U);
    const auto bytes = tsn::pack_block(spec);
    ASSERT_EQ(bytes.size(), tsn::MEASURE_BLOCK_SIZE);
    // 56 doubles take 448 bytes and 32000 words take 128000.
    EXPECT_EQ(tsn::MEASURE_BLOCK_SIZE, 128448U);

    // Summary value 1 is -2.75 = 0xC006000000000000: lowest byte first.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x06, 0xC0}));
    EXPECT_EQ(bytes[448], 0x00);  // word 0 is 0; word 1 starts with its low byte
    EXPECT_EQ(bytes[452], static_cast<std::uint8_t>(2654435761U & 0xFF));
    EXPECT_EQ(bytes[455], static_cast<std::uint8_t>(2654435761U >> 24));

    const auto back = tsn::unpack_block(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->summary.size(), 56U);
    EXPECT_EQ(back->words.size(), 32000U);
    for (std::size_t i = 0; i < 56; ++i) EXPECT_EQ(back->summary[i], spec.summary[i]) << i;
    EXPECT_EQ(back->words, spec.words);
}

// Any 448 + 4k bytes unpack (NaN payloads bit for bit); other lengths do not.
TEST(BlockBytes, LengthsThatAreNotWholeWordsGiveNoBlock) {
    for (const std::size_t len : {std::size_t{0}, std::size_t{447}, std::size_t{449}, std::size_t{128447},
                                  std::size_t{128449}}) {
        EXPECT_FALSE(tsn::block_length_ok(len)) << len;
        EXPECT_FALSE(tsn::unpack_block(std::vector<std::uint8_t>(len))) << len;
    }
    // Two words are enough: unpacking does not insist on SAMPLE_COUNT of them.
    std::vector<std::uint8_t> bytes(448 + 8, 0xFF);
    const auto b = tsn::unpack_block(bytes);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->words, (std::vector<std::uint32_t>{0xFFFFFFFF, 0xFFFFFFFF}));
    // Compared as bits, because a NaN is not equal even to itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(b->summary[55]), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(tsn::pack_block(*b), bytes);
    // A summary with no words after it is still a block, with an empty word list.
    EXPECT_TRUE(tsn::unpack_block(std::vector<std::uint8_t>(448)).value().words.empty());
}

}  // namespace
