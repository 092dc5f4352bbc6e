/*
 * Tests how a log that has reached its size limit is moved aside into numbered generations, and
 * when a rotation is refused. The fixture gives each test its own temporary folder and a file
 * system whose clock reads FAKE_NOW, so hours pass by adding to a number. A test fills files to
 * chosen sizes with a chosen letter, calls rotate, and tells from the result and the first byte of
 * each file which content went where.
 */
#include "core/log_rotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_env.h"
#include "common/text_file.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

double FAKE_NOW = 1'700'000'000.0;

// The real file system with a clock the tests move.
class moved_clock : public tsn::file_env {
public:
    double now() noexcept override { return FAKE_NOW; }
};

class LogRotate : public ::testing::Test {
protected:
    void SetUp() override {
        FAKE_NOW = 1'700'000'000.0;
        dir_ = fs::temp_directory_path() /
               ("tsn_rotate_" + std::to_string(tsn::platform::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "console.log";
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }
    void fill(const fs::path& p, std::size_t bytes, char c = 'x') {
        std::ofstream(p, std::ios::binary) << std::string(bytes, c);
    }
    fs::path dir_, log_;
    moved_clock env_;
};

TEST_F(LogRotate, GenerationNamesSplitAtTheLastDot) {
    EXPECT_EQ(tsn::generation_path("/a/console.log", 1), fs::path("/a/console_1.log"));
    EXPECT_EQ(tsn::generation_path("dump.A01.txt", 3), fs::path("dump.A01_3.txt"));
    EXPECT_EQ(tsn::generation_path("/a/noext", 2), fs::path("/a/noext_2"));
}

// The limit is given in units of 1024 bytes and is inclusive: 1023 bytes stay, 1024 are moved and
// leave an empty log.
TEST_F(LogRotate, RotatesAtTheLimitNotBelow) {
    tsn::log_rotator r(env_);
    fill(log_, 1023);
    EXPECT_EQ(r.rotate(log_, 1), std::nullopt);
    fill(log_, 1024);
    EXPECT_EQ(r.rotate(log_, 1), 1);
    EXPECT_EQ(fs::file_size(log_), 0U);
    EXPECT_EQ(fs::file_size(dir_ / "console_1.log"), 1024U);
}

// With three generations kept, the logs a, b, c and d leave d in console_1, c in console_2 and b
// in console_3.
TEST_F(LogRotate, KeepsGenerationsAndDropsTheOldest) {
    tsn::log_rotator r(env_);
    const std::optional<int> expect[] = {1, 2, 3, 3};
    for (int i = 0; i < 4; ++i) {
        fill(log_, 2048, static_cast<char>('a' + i));
        EXPECT_EQ(r.rotate(log_, 1), expect[i]) << "rotation " << i + 1;
        // Without this step the next rotation would come too soon after the last one and be
        // refused.
        FAKE_NOW += tsn::INTERVAL_SEC;
    }
    EXPECT_EQ(tsn::read_file_bytes(env_, dir_ / "console_1.log")[0], 'd');
    EXPECT_EQ(tsn::read_file_bytes(env_, dir_ / "console_3.log")[0], 'b');  // 'a' is gone
    EXPECT_FALSE(fs::exists(dir_ / "console_4.log"));
}

TEST_F(LogRotate, RotatesAPathAtMostOncePerInterval) {
    tsn::log_rotator r(env_);
    fill(log_, 2048);
    EXPECT_EQ(r.rotate(log_, 1), 1);
    fill(log_, 2048);
    FAKE_NOW += tsn::INTERVAL_SEC - 1;
    EXPECT_EQ(r.rotate(log_, 1), std::nullopt);
    FAKE_NOW += 1;
    EXPECT_EQ(r.rotate(log_, 1), 2);
    // After a day without clean-up every remembered time is forgotten.
    fill(log_, 2048);
    FAKE_NOW += tsn::MAX_AGE + 1;
    // The interval asked for is ten times MAX_AGE, so this rotation can happen only because the
    // remembered time was dropped.
    EXPECT_EQ(r.rotate(log_, 1, tsn::MAX_AGE * 10), 3);
}

TEST_F(LogRotate, MissingPathOrFolderCreatesNothing) {
    tsn::log_rotator r(env_);
    // With a limit of 0 no size is too small, so the refusal is due to the missing file, and below
    // to the folder.
    EXPECT_EQ(r.rotate(log_, 0), std::nullopt);
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_EQ(r.rotate(dir_, 0), std::nullopt);
}

TEST_F(LogRotate, GapInTheGenerationsStillMovesTheOlderOnesUp) {
    tsn::log_rotator r(env_);
    fill(log_, 2048, 'n');
    fill(dir_ / "console_2.log", 10, 'o');
    // The result is the highest generation in use, not the number of files: console_1 and
    // console_3 exist, console_2 does not.
    EXPECT_EQ(r.rotate(log_, 1), 3);
    EXPECT_EQ(tsn::read_file_bytes(env_, dir_ / "console_1.log")[0], 'n');
    EXPECT_FALSE(fs::exists(dir_ / "console_2.log"));
    EXPECT_EQ(tsn::read_file_bytes(env_, dir_ / "console_3.log")[0], 'o');
}

TEST_F(LogRotate, RejectsZeroGenerations) {
    tsn::log_rotator r(env_);
    // The last two arguments are the interval and the number of generations to keep.
    EXPECT_THROW(r.rotate(log_, 1, 0.0, 0), std::invalid_argument);
}

}  // namespace
