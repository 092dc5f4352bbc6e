// The file environment that reads the disk and keeps every write in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/dry_run_env.h"
#include "common/text_file.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

// Gives each test a real folder with one file and one empty subfolder. Tests change it through
// env_ and then compare tree() with before_ to show that the disk stayed as it was.
class dry_run : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tsn_dry_run_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that ended early may have left this folder behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        std::ofstream(dir_ / "disk.txt", std::ios::binary) << "on disk";
        // Taken last, so that the set-up's own writes are part of the reference.
        before_ = tree();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every entry under dir_ with its size and modification time.
    std::vector<std::string> tree() const {
        // Walks the disk directly, not through env_, so it cannot see what is only in memory. The
        // times also reveal a rewrite that keeps the size.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            out.push_back(e.path().string() + " " + (e.is_regular_file() ? std::to_string(e.file_size()) : "dir") +
                          " " + std::to_string(e.last_write_time().time_since_epoch().count()));
        }
        // Directory iteration has no fixed order; two snapshots compare equal only when sorted.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Lists through env_, so the result joins the disk with the changes in memory; a folder is
    // marked by a trailing slash.
    std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : env_.list(dir)) out.push_back(e.name + (e.type == fs::file_type::directory ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    dry_run_env env_;
    fs::path dir_;
    std::vector<std::string> before_;
};

TEST_F(dry_run, writes_renames_and_removals_are_seen_by_later_calls_and_never_reach_the_disk) {
    env_.create_folders(dir_ / "new" / "deeper");
    write_file_atomic(env_, dir_ / "new" / "deeper" / "a.txt", "first");  // through a temporary and a rename
    append_text_file(env_, dir_ / "new" / "deeper" / "a.txt", " second");
    append_text_file(env_, dir_ / "disk.txt", " and more");
    env_.remove(dir_ / "sub");

    EXPECT_EQ(read_file_bytes(env_, dir_ / "new" / "deeper" / "a.txt"), "first second");
    // A relative path names the same file as the absolute one.
    const fs::path was = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the read,
    // before other checks and the removal of dir_.
    fs::current_path(dir_);
    EXPECT_EQ(read_file_bytes(env_, "disk.txt"), "on disk and more");
    fs::current_path(was);
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"disk.txt", "new/"}));
    // The temporary of the atomic write must be gone from the listing after its rename.
    EXPECT_EQ(names(dir_ / "new" / "deeper"), (std::vector<std::string>{"a.txt"}));
    EXPECT_FALSE(env_.stat(dir_ / "sub"));
    // "first" and " second" make 5 + 7 = 12 bytes.
    EXPECT_EQ(env_.stat(dir_ / "new" / "deeper" / "a.txt")->size, 12U);

    EXPECT_EQ(tree(), before_);
    EXPECT_EQ(read_file_bytes(env_, dir_ / "disk.txt"), "on disk and more");
    const auto written = env_.written();
    // Two files count as written, a.txt and disk.txt; the new folders, the removed one and the
    // renamed temporary do not.
    EXPECT_EQ(written.size(), 2U);
    EXPECT_EQ(written.at(dir_ / "disk.txt"), "on disk and more");
}

TEST_F(dry_run, refuses_what_the_disk_would_refuse) {
    // Returns the code of the error thrown, or an empty code when the call succeeds, which matches
    // none of the expected errors.
    const auto code_of = [](auto&& call) {
        try {
            call();
        } catch (const fs::filesystem_error& e) {
            return e.code();
        }
        return std::error_code();
    };
    // The file exists only on disk, so create_new has to look there as well as in memory.
    EXPECT_EQ(code_of([&] { (void)env_.open(dir_ / "disk.txt", open_as::create_new, fs::perms::owner_all); }),
              std::errc::file_exists);
    EXPECT_EQ(code_of([&] { (void)env_.open(dir_ / "missing.txt", open_as::read, fs::perms::none); }),
              std::errc::no_such_file_or_directory);
    // Memory needs no parent folder, but the disk does, so the write must fail here too.
    EXPECT_EQ(code_of([&] { write_text_file(env_, dir_ / "no_folder" / "x.txt", "x"); }),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(code_of([&] { (void)env_.list(dir_ / "no_folder"); }), std::errc::no_such_file_or_directory);
    EXPECT_EQ(tree(), before_);
}

}  // namespace
}  // namespace tsn
