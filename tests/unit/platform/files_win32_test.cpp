// What only Windows files do: the read-only attribute, and another program
// holding a file open without sharing it (a spreadsheet showing a data
// file). Such a file may not be written ("access denied"), yet a read-only
// file is replaced and removed as POSIX does when its folder may be
// written. Run under wine, cross-built.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tsn::platform {
namespace {

namespace fs = std::filesystem;

class files_win32 : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("tsn_files_win32_" + std::to_string(process_id()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void put(const fs::path& path, std::string_view bytes) {
        int fd = -1;
        ASSERT_EQ(open_file(path, open_as::create_truncate, SHARED_FILE_PERMS, fd), 0);
        EXPECT_EQ(write_file(fd, bytes), 0);
        EXPECT_EQ(close_file(fd), 0);
    }
    std::string content(const fs::path& path) {
        int fd = -1;
        EXPECT_EQ(open_file(path, open_as::read, SHARED_FILE_PERMS, fd), 0);
        std::string out(64, '\0');
        std::size_t got = 0;
        EXPECT_EQ(read_file(fd, out, got), 0);
        EXPECT_EQ(close_file(fd), 0);
        out.resize(got);
        return out;
    }

    fs::path dir_;
};

TEST_F(files_win32, a_read_only_file_is_not_written_but_replaced_and_removed) {
    const fs::path f = dir_ / "ro.csv";
    put(f, "old");
    ASSERT_TRUE(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(write_denied(f));

    put(dir_ / "new", "new");
    EXPECT_EQ(rename_replacing(dir_ / "new", f), 0);
    EXPECT_EQ(content(f), "new");

    ASSERT_TRUE(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(remove_entry(f), 0);
    EXPECT_FALSE(fs::exists(f));
}

TEST_F(files_win32, a_file_another_program_holds_is_access_denied) {
    const fs::path f = dir_ / "held.csv";
    put(f, "data");
    // What a spreadsheet does: open for reading, sharing only reading.
    const HANDLE held = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(write_denied(f));
    int fd = -1;
    EXPECT_EQ(open_file(f, open_as::append, SHARED_FILE_PERMS, fd), EACCES);
    put(dir_ / "new", "new");
    EXPECT_EQ(rename_replacing(dir_ / "new", f), EACCES);
    EXPECT_EQ(remove_entry(f), EACCES);
    file_status st;
    EXPECT_EQ(file_status_of(f, st), 0) << "its status is read all the same";
    EXPECT_EQ(st.size, 4U);
    CloseHandle(held);
    EXPECT_FALSE(write_denied(f));
}

TEST_F(files_win32, a_link_is_listed_as_a_link_and_status_follows_it) {
    fs::create_directory(dir_ / "target");
    put(dir_ / "target" / "f", "12345");
    // Allowed without privilege in developer mode; skipped where links are
    // refused, and under wine, which says yes and makes none.
    constexpr DWORD ALLOW_UNPRIVILEGED = 0x2;
    CreateSymbolicLinkW((dir_ / "link").c_str(), (dir_ / "target").c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | ALLOW_UNPRIVILEGED);
    CreateSymbolicLinkW((dir_ / "file_link").c_str(), (dir_ / "target" / "f").c_str(), ALLOW_UNPRIVILEGED);
    if (GetFileAttributesW((dir_ / "link").c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesW((dir_ / "file_link").c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no symbolic links made here";
    }
    std::vector<folder_entry> entries;
    fs::path failed;
    ASSERT_EQ(list_folder(dir_, entries, failed), 0);
    ASSERT_EQ(entries.size(), 3U);
    for (const auto& e : entries) {
        EXPECT_EQ(e.type, e.name == "target" ? fs::file_type::directory : fs::file_type::symlink) << e.name;
    }
    file_status st;
    ASSERT_EQ(file_status_of(dir_ / "file_link", st), 0);
    EXPECT_EQ(st.type, fs::file_type::regular);
    EXPECT_EQ(st.size, 5U) << "the status is the target's";
    EXPECT_EQ(remove_entry(dir_ / "link"), 0) << "the link goes, not its target";
    EXPECT_TRUE(fs::exists(dir_ / "target" / "f"));
}

}  // namespace
}  // namespace tsn::platform
