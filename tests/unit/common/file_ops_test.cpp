// The file operations built on the environment: every call they make,
// clean-up included, reaches the environment they are given.
#include "common/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "common/dry_run_env.h"
#include "common/file_error.h"
#include "common/text_file.h"
#include "fault_env.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using tsn::test::fault_env;
using tsn::test::fault_rule;
using tsn::test::file_op;

namespace {

// The process id in the folder name keeps test runs at the same time apart, and the test name
// keeps tests apart.
class file_ops : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tsn_file_ops_" + std::to_string(tsn::platform::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an older run's folder may have the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The names in dir_, sorted.
    std::vector<std::string> names() const {
        // Reads the disk itself, whatever environment a test uses, so it shows temporaries left
        // behind and stays blind to a dry run's files.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

// A double that counts the closes it is asked for and denies writing one path.
class watching_env : public tsn::file_env {
public:
    // Counts, then passes the call on, so the descriptor is really closed.
    void close(int fd, const fs::path& path) override {
        ++closes;
        tsn::file_env::close(fd, path);
    }
    // The chosen path is refused without asking the disk; other paths get the real answer.
    bool write_denied(const fs::path& path) override { return path == denied || tsn::file_env::write_denied(path); }

    int closes = 0;
    fs::path denied;
};

TEST_F(file_ops, a_guard_closes_through_the_environment_that_opened_its_file) {
    watching_env env;
    const fs::path p = dir_ / "a.txt";
    {
        // The guard's destructor at the end of this block makes the first counted close.
        tsn::fd_guard fd(env, env.open(p, tsn::open_as::create_new, tsn::platform::SHARED_FILE_PERMS), p);
    }
    EXPECT_EQ(env.closes, 1);
    {
        tsn::fd_guard fd(env, env.open(p, tsn::open_as::read, fs::perms::none), p);
        // release() hands the descriptor back, so this call is the second close. A third from the
        // guard would act on a number the system may already have given to another file.
        env.close(fd.release(), p);
    }
    EXPECT_EQ(env.closes, 2);  // released: not closed a second time
}

TEST_F(file_ops, a_file_the_environment_denies_is_not_replaced) {
    watching_env env;
    const fs::path p = dir_ / "status.txt";
    // Written before the denial is set, so there is old content to keep.
    tsn::write_file_atomic(env, p, "old\n");
    env.denied = p;
    try {
        tsn::write_file_atomic(env, p, "new\n");
        FAIL() << "replaced a file the environment denies";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
        // The error must name the file the caller asked for, not a temporary beside it.
        EXPECT_EQ(e.path1(), p);
    }
    EXPECT_EQ(tsn::read_file_bytes(env, p), "old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"status.txt"});
}

// A replacement that fails at any step leaves the target as it was and no
// temporary file, and reports the step's own error even when the removal
// of the temporary file fails as well.
TEST_F(file_ops, a_failed_replacement_keeps_the_target_and_removes_its_temporary) {
    struct fault_case {
        file_op op;
        int err;
    };
    // One case for each step of the copy that can fail once its temporary is in play, with the
    // error number that must come back unchanged.
    const fault_case cases[] = {
        {file_op::write, ENOSPC},     {file_op::sync, EIO},      {file_op::close, EIO},
        {file_op::rename, EACCES},    {file_op::set_perms, EPERM}, {file_op::set_times, EINVAL},
    };
    const fs::path src = dir_ / "src.csv";
    const fs::path dst = dir_ / "dst.csv";
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        // A new environment for each case, so no rule from the case before is in force.
        fault_env env;
        tsn::write_file_atomic(env, src, "new bytes");
        tsn::write_file_atomic(env, dst, "old");
        // Added after both files are written, since writing dst.csv is itself an atomic
        // replacement. The pattern is the start of the temporary's name, which keeps the fault
        // away from src.csv and the target.
        env.add(fault_rule{c.op, ".dst.csv.tmp-", c.err});
        try {
            tsn::copy_file_whole(env, src, dst);
            FAIL() << "the copy went through";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), c.err);
        }
        EXPECT_EQ(tsn::read_file_bytes(env, dst), "old");
        // An exact listing, so a leftover temporary under any name fails the check.
        EXPECT_EQ(names(), (std::vector<std::string>{"dst.csv", "src.csv"}));

        // The removal of the temporary file goes through the environment too.
        env.add(fault_rule{file_op::remove, ".dst.csv.tmp-", EIO});
        EXPECT_THROW(tsn::copy_file_whole(env, src, dst), fs::filesystem_error);
        // The two files and the one temporary make 3 names.
        EXPECT_EQ(names().size(), 3U);  // the temporary the environment would not remove
        env.heal();
        // Clears the leftover straight from the disk, or the next case would find three names
        // where it expects two. names() returns a list of its own, so removing files does not
        // disturb the loop.
        for (const auto& n : names()) {
            if (tsn::is_atomic_temp_name(n)) fs::remove(dir_ / n);
        }
    }
}

TEST_F(file_ops, a_copy_into_a_dry_run_reads_the_disk_and_writes_nothing_to_it) {
    const fs::path src = dir_ / "src.csv";
    const fs::path dst = dir_ / "copy" / "dst.csv";
    // The source is written by the plain environment, so it is really on disk when the dry run
    // reads it.
    tsn::file_env disk;
    tsn::write_file_atomic(disk, src, "measured");

    tsn::dry_run_env env;
    // Made in memory only, yet needed: a dry run refuses to write into a folder that does not
    // exist.
    env.create_folders(dst.parent_path());
    tsn::copy_file_whole(env, src, dst);
    EXPECT_EQ(tsn::read_file_bytes(env, dst), "measured");
    const auto st = env.stat(dst);
    // Stops the test here if the copy is unknown, because the next line reads through st.
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 8U);
    // Neither the copy nor its folder may show up on the disk.
    EXPECT_EQ(names(), std::vector<std::string>{"src.csv"});
}

// Failures in an operator's words: what failed, on which path, and why; no
// library framing, no type name.
TEST(failure_text, names_what_failed_its_path_and_the_reason) {
    namespace fs = std::filesystem;
    // Runs the thrower and returns the text for what it threw. The text is made inside the
    // handler, where std::current_exception() still refers to that exception.
    const auto of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return tsn::failure_text(std::current_exception());
        }
        // Matches no expected text, so a thrower that does not throw fails its case.
        return std::string("nothing thrown");
    };
    // The wording of a reason differs between C libraries, so the expected text takes it from the
    // system.
    const std::string no_file = std::error_code(ENOENT, std::generic_category()).message();
    struct text_case {
        std::string got;
        std::string expected;
    };
    // The cases cover one path, two paths joined by an arrow, an error code that means success and
    // so adds no reason, an exception that is not about files, and a thrown value that is no
    // std::exception.
    const text_case cases[] = {
        {of([] { tsn::throw_file_error("cannot open", "TSRN_ROOT/tags.conf", ENOENT); }),
         "cannot open TSRN_ROOT/tags.conf: " + no_file},
        {of([] {
             throw fs::filesystem_error("cannot list the key folder", "TSRN_ROOT/connection_keys",
                                        std::error_code(ENOENT, std::generic_category()));
         }),
         "cannot list the key folder TSRN_ROOT/connection_keys: " + no_file},
        {of([] {
             throw fs::filesystem_error("cannot rename", "a.tmp", "a.csv", std::error_code(EACCES, std::generic_category()));
         }),
         "cannot rename a.tmp -> a.csv: " + std::error_code(EACCES, std::generic_category()).message()},
        {of([] { throw fs::filesystem_error("cannot remove", "old.csv", std::error_code()); }), "cannot remove old.csv"},
        {of([] { throw std::runtime_error("No default schedule"); }), "No default schedule"},
        {of([] { throw 7; }), "an unknown failure"},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
        // Standard libraries may put this phrase in front of what(), so its absence shows that the
        // text was not simply passed on.
        EXPECT_EQ(c.got.find("filesystem error"), std::string::npos) << c.got;
    }
    // A null pointer holds no exception to rethrow, so it has to be answered without trying.
    EXPECT_EQ(tsn::failure_text(std::exception_ptr()), "an unknown failure");
}

}  // namespace
