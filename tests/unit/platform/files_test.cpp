// Files through the platform seam, in a fresh folder per test: the errors
// of missing files, the opening modes (binary bytes kept as they are),
// replacing a file, listings with each entry's own type, status, permission
// bits and times, removing, creating folders, the exclusive lock, and the
// process-wide pieces. The same source runs on POSIX and, cross-built, on
// Windows under wine.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tsn::platform {
namespace {

namespace fs = std::filesystem;
using fs::perms;

// A fixture that gives each test a folder of its own and wraps the seam's open, write, read and
// close calls so that each return value is checked. Tests build files with put() and read them
// back with content(); both go through opened(), so a fault in opening, reading or closing shows
// up even in tests about something else. The tests keep to dir_, and TearDown() removes it with
// everything left inside.
class files : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep test processes that run side by side out of each
        // other's folders. An earlier run may have had the same id, so leftovers are removed
        // before the folder is made.
        dir_ = fs::temp_directory_path() / ("tsn_files_" + std::to_string(process_id()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The status test leaves ro.txt without write permission, and Windows can refuse to delete
        // such a file, so the permission is given back first. In the other tests there is no
        // ro.txt; the error_code form then sets ec instead of throwing.
        fs::permissions(dir_ / "ro.txt", perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // Opens path, failing the test when it cannot.
    int opened(const fs::path& path, open_as how) {
        int fd = -1;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller goes on with whatever fd holds.
        EXPECT_EQ(open_file(path, how, SHARED_FILE_PERMS, fd), 0) << path.string();
        return fd;
    }
    void put(const fs::path& path, open_as how, std::string_view bytes) {
        const int fd = opened(path, how);
        EXPECT_EQ(write_file(fd, bytes), 0);
        EXPECT_EQ(close_file(fd), 0);
    }
    std::string content(const fs::path& path) {
        const int fd = opened(path, open_as::read);
        std::string out;
        char buf[7];  // small, so that a read ends in the middle of the file
        // A read that succeeds with no bytes marks the end: 16 bytes come as 7, 7 and 2, then 0.
        // got is set back to 0 on each turn, so a failing read that leaves it alone ends the loop
        // too.
        for (;;) {
            std::size_t got = 0;
            EXPECT_EQ(read_file(fd, buf, got), 0);
            if (got == 0) break;
            out.append(buf, got);
        }
        EXPECT_EQ(close_file(fd), 0);
        return out;
    }

    fs::path dir_;
};

TEST_F(files, a_missing_file_or_folder_is_enoent) {
    const fs::path gone = dir_ / "gone";
    int fd = -1;
    file_status st;
    std::vector<folder_entry> entries;
    fs::path failed;
    struct call_case {
        const char* what;
        int err;
    };
    // The calls run here, in the order written, while the array is filled; the loop below only
    // compares their results. That is why failed and entries can be checked after it.
    const call_case cases[] = {
        {"open for reading", open_file(gone, open_as::read, SHARED_FILE_PERMS, fd)},
        {"open in a missing folder", open_file(gone / "f", open_as::create_new, SHARED_FILE_PERMS, fd)},
        {"status", file_status_of(gone, st)},
        {"list", list_folder(gone, entries, failed)},
        {"remove", remove_entry(gone)},
        {"rename", rename_replacing(gone, dir_ / "other")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err, ENOENT) << c.what;
    EXPECT_EQ(failed, gone);
    EXPECT_TRUE(entries.empty());
}

TEST_F(files, modes_of_opening_keep_every_byte) {
    const fs::path f = dir_ / "data.bin";
    // The length is given because the bytes contain a NUL: taken as a plain C string, the text
    // would end after 12 bytes and lose the NUL and "end".
    const std::string bytes("line\r\nnext\n\x1a\0end", 16);  // text-mode translation would change these

    put(f, open_as::create_new, bytes);
    EXPECT_EQ(content(f), bytes);
    int fd = -1;
    EXPECT_EQ(open_file(f, open_as::create_new, SHARED_FILE_PERMS, fd), EEXIST) << "create_new never opens one";

    put(f, open_as::append, "+1");
    put(f, open_as::append, "+2");
    EXPECT_EQ(content(f), bytes + "+1+2") << "appends go to the end";

    put(f, open_as::keep, "LI");
    // Two bytes are replaced and the other 18 of the 20 stay. The NUL is joined on as its own
    // string, since a literal converted to a string would stop there.
    EXPECT_EQ(content(f), "LIne\r\nnext\n\x1a" + std::string(1, '\0') + "end+1+2") << "keep overwrites from the start";

    // The new content is shorter than the old, so without truncation the file would read "newe"
    // and the rest of the old bytes.
    put(f, open_as::create_truncate, "new");
    EXPECT_EQ(content(f), "new");

    put(dir_ / "made", open_as::append, "a");
    put(dir_ / "made too", open_as::create_truncate, "b");
    EXPECT_EQ(content(dir_ / "made") + content(dir_ / "made too"), "ab") << "both make a missing file";
}

TEST_F(files, a_flushed_file_replaces_the_target_whole) {
    const fs::path target = dir_ / "status.txt";
    const fs::path temp = dir_ / ".status.txt.tmp-1-0";
    // Longer than the replacement, so that writing over the old file in place would leave a
    // visible tail.
    put(target, open_as::create_new, "old content, longer than the new");
    const int fd = opened(temp, open_as::create_new);
    ASSERT_EQ(write_file(fd, "new"), 0);
    // Flushed before the rename, so that the target's name does not come to stand for data still
    // unwritten; closed before it too, as Windows can refuse to rename an open file.
    EXPECT_EQ(flush_to_disk(fd), 0);
    EXPECT_EQ(close_file(fd), 0);

    EXPECT_EQ(rename_replacing(temp, target), 0);
    EXPECT_EQ(content(target), "new");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(files, a_listing_gives_each_entry_its_own_type_and_utf8_name) {
    const fs::path name(u8"\u6E2C\u5B9A-2024.csv");  // a name outside any ANSI code page's ASCII
    put(dir_ / name, open_as::create_new, "x");
    put(dir_ / "plain.csv", open_as::create_new, "y");
    fs::create_directory(dir_ / "sub");
    bool with_link = true;
    try {
        fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
    } catch (const fs::filesystem_error&) {
        with_link = false;  // a system where this user may not make links
    }

    std::vector<folder_entry> entries;
    fs::path failed;
    ASSERT_EQ(list_folder(dir_, entries, failed), 0);
    // The order of a listing is up to the file system. Strings compare by unsigned byte, so the
    // name starting with 0xE6 sorts after the ASCII ones, and entries.back() below relies on that.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    struct entry_case {
        std::string name;
        fs::file_type type;
    };
    std::vector<entry_case> expect = {{"plain.csv", fs::file_type::regular}, {"sub", fs::file_type::directory}};
    // Put in front because "link" sorts before "plain.csv". The type expected is the link's own,
    // not that of the folder it points to.
    if (with_link) expect.insert(expect.begin(), {"link", fs::file_type::symlink});
    expect.push_back({"\xE6\xB8\xAC\xE5\xAE\x9A-2024.csv", fs::file_type::regular});
    ASSERT_EQ(entries.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(entries[i].name, expect[i].name);
        EXPECT_EQ(entries[i].type, expect[i].type) << expect[i].name;
    }
    EXPECT_EQ(entries.back().path, dir_ / name) << "the path is the system's own name";
    EXPECT_EQ(content(entries.back().path), "x");
    EXPECT_EQ(path_text(entries.back().path.filename()), expect.back().name);
    EXPECT_EQ(dir_ / path_of_text(expect.back().name), entries.back().path) << "text back to the path";
}

TEST_F(files, status_permission_bits_and_times_of_a_file) {
    const fs::path f = dir_ / "ro.txt";
    put(f, open_as::create_new, "12345");
    const timespec atime{1710377000, 123'456'789};
    const timespec mtime{1710378000, 250'000'050};
    // Opened for writing before write permission is taken away, and in append mode so that the
    // five bytes stay. Times and permissions are then set through this one descriptor.
    const int fd = opened(f, open_as::append);
    EXPECT_EQ(set_file_times(fd, atime, mtime), 0);
    EXPECT_EQ(set_file_perms(fd, perms::owner_read | perms::group_read), 0);
    file_status by_fd;
    EXPECT_EQ(file_status_of(fd, by_fd), 0);
    EXPECT_EQ(close_file(fd), 0);

    file_status st;
    ASSERT_EQ(file_status_of(f, st), 0);
    EXPECT_EQ(st.type, fs::file_type::regular);
    EXPECT_EQ(st.size, 5U);
#ifdef _WIN32
    // File times hold 100 ns steps; write permission is the read-only attribute.
    constexpr long STEP_NS = 100;
    EXPECT_EQ(st.perms, perms::owner_read | perms::group_read | perms::others_read);
#else
    constexpr long STEP_NS = 1;
    EXPECT_EQ(st.perms, perms::owner_read | perms::group_read);
#endif
    EXPECT_EQ(st.atime.tv_sec, atime.tv_sec);
    // Rounded down to the step: 123456789 becomes 123456700 with steps of 100 and stays as it is
    // with steps of 1. Nothing may read the file before this check, since a read can move the
    // access time.
    EXPECT_EQ(st.atime.tv_nsec, atime.tv_nsec / STEP_NS * STEP_NS);
    EXPECT_EQ(st.mtime.tv_sec, mtime.tv_sec);
    EXPECT_EQ(st.mtime.tv_nsec, mtime.tv_nsec / STEP_NS * STEP_NS);
    EXPECT_EQ(by_fd.perms, st.perms);
    EXPECT_EQ(by_fd.mtime.tv_nsec, st.mtime.tv_nsec);

    file_status folder;
    ASSERT_EQ(file_status_of(dir_, folder), 0);
    EXPECT_EQ(folder.type, fs::file_type::directory);
}

TEST_F(files, folders_are_made_with_their_parents_and_removed_when_empty) {
    const fs::path deep = dir_ / "a" / "b" / "c";
    EXPECT_EQ(create_folders(deep), 0);
    EXPECT_EQ(create_folders(deep), 0) << "a folder that is there already";
    EXPECT_TRUE(fs::is_directory(deep));
    put(dir_ / "file", open_as::create_new, "");
    // Any failure will do here; the test does not tie the seam to one error code.
    EXPECT_NE(create_folders(dir_ / "file"), 0) << "a file in the way";
    EXPECT_NE(create_folders(dir_ / "file" / "below"), 0);

    // "b" still holds "c", so it must be refused and left in place. The same call then removes the
    // empty folder and the plain file.
    EXPECT_EQ(remove_entry(dir_ / "a" / "b"), ENOTEMPTY);
    EXPECT_EQ(remove_entry(deep), 0);
    EXPECT_EQ(remove_entry(dir_ / "file"), 0);
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_FALSE(fs::exists(dir_ / "file"));
}

TEST_F(files, the_lock_is_exclusive_until_its_holder_closes) {
    const fs::path f = dir_ / "lock";
    const int first = opened(f, open_as::keep);
    ASSERT_EQ(lock_exclusive(first), 0);
    const int second = opened(f, open_as::keep);
    // The lock belongs to the opening, not to the process; a lock held per process would be
    // granted here. The call must also return at once, because the holder is closed only further
    // down in this same thread.
    EXPECT_EQ(lock_exclusive(second), EWOULDBLOCK) << "another opening, even in this process";
    EXPECT_EQ(close_file(first), 0);
    EXPECT_EQ(lock_exclusive(second), 0) << "free once the holder is closed";
    EXPECT_EQ(close_file(second), 0);
}

TEST_F(files, process_id_descriptor_limit_and_null_device) {
    EXPECT_GT(process_id(), 0UL);
    EXPECT_GT(raise_open_file_limit(), 0U);
    int fd = -1;
    ASSERT_EQ(open_null_device(fd), 0);
    char c = 0;
    // Starts at 1 so that the check below proves the read itself set it to 0.
    std::size_t got = 1;
    EXPECT_EQ(read_file(fd, {&c, 1}, got), 0);
    EXPECT_EQ(got, 0U) << "the null device is empty";
    EXPECT_EQ(close_file(fd), 0);
}

}  // namespace
}  // namespace tsn::platform
