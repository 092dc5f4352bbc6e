#include "common/text_file.h"
#include "common/file_env.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "unprivileged.h"

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tsn_text_file_" + std::to_string(tsn::platform::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        remove_tree();
        fs::create_directories(dir_);
    }
    void TearDown() override { remove_tree(); }
    // Windows removes no read-only file (and under wine a process id comes
    // round again, so an earlier run's folder may still be there).
    void remove_tree() {
        if (fs::exists(dir_)) {
            for (const auto& e : fs::recursive_directory_iterator(dir_)) {
                fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
            }
        }
        fs::remove_all(dir_);
    }
    fs::path dir_;
    tsn::file_env env_;
};

TEST_F(TextFile, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    const auto p = dir_ / "status.txt";
    tsn::write_text_file(env_, p, "first, longer text\n", true);
    EXPECT_EQ(tsn::read_file_bytes(env_, p), "\xEF\xBB\xBF" "first, longer text\n");
    tsn::write_text_file(env_, p, "second\n");
    EXPECT_EQ(tsn::read_file_bytes(env_, p), "second\n");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        ++entries;
        EXPECT_FALSE(tsn::is_atomic_temp_name(e.path().filename().string()));
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(TextFile, AppendCreatesThenExtends) {
    const auto p = dir_ / "evtlog.txt";
    tsn::append_text_file(env_, p, "a\n");
    tsn::append_text_file(env_, p, "b\n");
    EXPECT_EQ(tsn::read_file_bytes(env_, p), "a\nb\n");
}

TEST_F(TextFile, ReadDecodesLossilyAndReportsMissingFiles) {
    const auto p = dir_ / "tags.conf";
    tsn::write_file_atomic(env_, p, "t1,\xFF\n");
    EXPECT_EQ(tsn::read_text_file(env_, p), "t1,\\xff\n");
    try {
        tsn::read_text_file(env_, dir_ / "missing.conf");
        FAIL() << "expected an error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_FALSE(tsn::is_access_denied(e));
    }
}

TEST_F(TextFile, TempNamesAreRecognised) {
    // Only the exact shape the writer uses: a crash clean-up removes these.
    for (const char* name : {".x.csv.tmp-12-0", ".evtlog.txt.tmp-4711-123"}) {
        EXPECT_TRUE(tsn::is_atomic_temp_name(name)) << name;
    }
    for (const char* name : {"20240301120000.csv", "tmp-1", ".x.tmp-12", ".x.tmp-12-", ".x.tmp-12-3a", "..tmp-1-2",
                             ".notes.tmp-old-1", "x.csv.tmp-1-2", ".x.tmp--2"}) {
        EXPECT_FALSE(tsn::is_atomic_temp_name(name)) << name;
    }
}

// A file another program holds, or whose mode forbids writing, is "access
// denied" for both whole rewrites and appends; the old content stays.
TEST_F(TextFile, UnwritableTargetIsAccessDeniedAndKept) {
    // Root ignores file modes: the check runs in a child without privileges.
    const auto p = dir_ / "key_error.txt";
    tsn::write_text_file(env_, p, "old\n");
    fs::permissions(p, fs::perms(0444));
    fs::permissions(dir_, fs::perms(0777));
    const int rc = tsn::testing::run_unprivileged([&] {
        int denied = 0;
        try {
            tsn::write_text_file(env_, p, "new\n");
        } catch (const std::exception& e) {
            denied += tsn::is_access_denied(e) ? 1 : 0;
        }
        try {
            tsn::append_text_file(env_, p, "more\n");
        } catch (const std::exception& e) {
            denied += tsn::is_access_denied(e) ? 1 : 0;
        }
        return denied == 2 ? 0 : 1;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tsn::read_file_bytes(env_, p), "old\n");
}

}  // namespace
