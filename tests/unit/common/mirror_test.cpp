// Copies in the application folder: data management's copy is made only when
// due and announced before it is made; an upload's copy is written from the
// bytes in memory with the source's mode and times; a copy that may not be
// written is refused for an upload and replaced by data management.
#include "common/mirror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_env.h"
#include "common/text_file.h"
#include "platform/files.h"
#include "unprivileged.h"

namespace fs = std::filesystem;

namespace tsn {
namespace {

class mirror_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tsn_mirror_" + std::to_string(platform::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        remove_tree();
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::all);
    }
    void TearDown() override { remove_tree(); }
    // Windows removes no read-only file.
    void remove_tree() {
        if (!fs::exists(dir_)) return;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
        }
        fs::remove_all(dir_);
    }
    void write(const fs::path& p, const std::string& text) { write_text_file(env_, p, text); }
    std::string read(const fs::path& p) { return read_file_bytes(env_, p); }

    fs::path dir_;
    file_env env_;
};

TEST_F(mirror_test, a_copy_is_announced_only_when_it_is_made) {
    const fs::path src = dir_ / "src.csv";
    const fs::path dst = dir_ / "dst.csv";
    write(src, "new data");
    std::vector<std::vector<std::string>> told;
    const copy_notice notice = [&told](std::vector<std::string> lines) { told.push_back(std::move(lines)); };

    ASSERT_TRUE(mirror_file(env_, src, dst, notice));
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0], (std::vector<std::string>{
                           "### copy@data\\manage: " + platform::path_text(src) + " -> " + platform::path_text(dst),
                           "###      dst not exists"}));
    EXPECT_EQ(read(dst), "new data");
    EXPECT_EQ(fs::last_write_time(dst), fs::last_write_time(src));

    EXPECT_FALSE(mirror_file(env_, src, dst, notice)) << "the copy matches its source now";
    EXPECT_EQ(told.size(), 1U);
    EXPECT_FALSE(mirror_file(env_, src, dst)) << "without a notice too";

    fs::remove(src);
    try {
        mirror_file(env_, src, dst, notice);
        ADD_FAILURE() << "a missing source was not reported";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(told.size(), 1U);
}

TEST_F(mirror_test, an_uploads_copy_is_written_from_its_bytes_with_the_sources_mode_and_times) {
    const fs::path src = dir_ / "src.csv";
    const fs::path dst = dir_ / "dst.csv";
    write(src, "on disk");
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(5));
    mirror_upload(env_, src, "in memory", dst);
    EXPECT_EQ(read(dst), "in memory") << "the source is never read back";
    EXPECT_EQ(fs::last_write_time(dst), fs::last_write_time(src));
    EXPECT_EQ(fs::status(dst).permissions(), fs::status(src).permissions());
}

// A copy that exists but may not be written (as a station that is not root
// sees it): an upload's copy is refused, as writing it in place would be;
// data management's pass replaces it.
TEST_F(mirror_test, copy_that_may_not_be_written) {
    const fs::path src = dir_ / "src.csv";
    const fs::path dst = dir_ / "dst.csv";
    write(src, "new data");
    write(dst, "old");
    fs::permissions(src, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dst, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const int rc = tsn::testing::run_unprivileged([&]() -> int {
        try {
            mirror_upload(env_, src, "new data", dst);
            return 1;
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::permission_denied) return 2;
        }
        if (read(dst) != "old") return 3;
        if (!mirror_file(env_, src, dst)) return 4;
        if (read(dst) != "new data") return 5;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tsn
