// The container file: its name beside a data file, its 64-byte head (the ID
// never cut inside a character) and the block after it.
#include "device/container_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tsn {
namespace {

TEST(container_file, name_of_a_data_file) {
    struct row {
        const char* data_file;
        const char* container;
    };
    const row rows[] = {{"20240314100000.csv", "20240314100000.tsn"},
                        {"a.b.csv", "a.b.tsn"},
                        {"20240314100000", "20240314100000"},
                        {"x.", "x.tsn"}};
    for (const auto& r : rows) EXPECT_EQ(container_name(r.data_file), r.container) << r.data_file;
}

TEST(container_file, head_holds_the_id_and_the_name) {
    const std::vector<std::uint8_t> block{1, 2, 3};
    struct row {
        std::string id;
        std::string field;  // 10 bytes
    };
    const row rows[] = {
        {"A01", std::string("A01\0\0\0\0\0\0\0", 10)},
        {"0123456789", "0123456789"},
        {"0123456789AB", "0123456789"},
        {"012345678\xC3\xA9", std::string("012345678\0", 10)},  // never cut inside a character
    };
    for (const auto& r : rows) {
        const auto c = container_bytes(r.id, "20240314100000.tsn", block);
        ASSERT_EQ(c.size(), 64U + 3U);
        EXPECT_EQ(std::string(c.begin(), c.begin() + 10), r.field) << r.id;
        EXPECT_EQ(std::string(c.begin() + 10, c.begin() + 28), "20240314100000.tsn");
        EXPECT_TRUE(std::all_of(c.begin() + 28, c.begin() + 64, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(std::vector<std::uint8_t>(c.begin() + 64, c.end()), block);
    }
    const std::string long_name(60, 'n');
    const auto c = container_bytes("A01", long_name, block);
    EXPECT_EQ(std::string(c.begin() + 10, c.begin() + 64), std::string(54, 'n')) << "the name is cut to 54 bytes";
}

TEST(container_file, block_read_back) {
    std::vector<std::uint8_t> block(UPLOAD_BLOCK_SIZE);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> c = container_bytes("A01", "20240314100000.tsn", block);
    ASSERT_EQ(c.size(), CONTAINER_SIZE);
    c.push_back('\n');  // what follows a whole container (a kept file's trailer) is not the block's
    const auto back = container_block(c);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), block.begin(), block.end()));
}

}  // namespace
}  // namespace tsn
