// The lock of a station root and the pid files removed at exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config/conf_parser.h"
#include "runtime/single_station.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

// Checks how a station claims its root, records its process id and withdraws it, with real files
// below dir_ and faults injected through fs_. A lock attempt has three outcomes: a descriptor that
// holds the lock until it is closed, -1 while another holder has it, and an exception when the
// lock file cannot be opened. The table-driven tests reuse the same paths for each row, so each
// pass first clears what the row before it left.
class single_station : public station_test {};

TEST_F(single_station, one_holder_at_a_time_and_the_lock_goes_with_its_process) {
    ASSERT_FALSE(fs::exists(root_ / "private"));
    const int fd = lock_station_root(fs_, root_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(station_lock_path(root_), root_ / "private" / "lock");
    EXPECT_TRUE(fs::exists(root_ / "private" / "lock")) << "the folder is made for the first copy";
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "programs the station starts do not inherit it";

    // A per-process record lock would be granted again here, so the lock must belong to the
    // opening, not to the process.
    EXPECT_EQ(lock_station_root(fs_, root_), -1) << "a second opening, even in this process";
    EXPECT_EQ(run_in_child([&] { return lock_station_root(fs_, root_) == -1 ? 0 : 1; }), 0) << "another process";
    const int other = lock_station_root(fs_, dir_ / "another_root");
    EXPECT_GE(other, 0) << "roots are independent";
    ::close(other);
    ::close(fd);

    // A holder that is killed without any cleanup does not block the next one.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    // The child must never leave this branch, or a second copy of the test run would go on from
    // here.
    if (holder == 0) {
        const char c = lock_station_root(fs_, root_) >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        // pause() returns after a handled signal, hence the loop; only the kill below ends the
        // holder.
        for (;;) ::pause();
    }
    char c = 0;
    // Blocks until the child has tried the lock, so the parent's own attempt below cannot win the
    // race.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(lock_station_root(fs_, root_), -1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The waitpid above matters: the lock is free for certain only once the killed process has
    // ended.
    const int next = lock_station_root(fs_, root_);
    EXPECT_GE(next, 0);
    ::close(next);
}

TEST_F(single_station, a_lock_file_that_cannot_be_opened_is_an_error) {
    // A folder at the lock's own path makes the opening fail whatever the user's permissions.
    fs::create_directories(station_lock_path(root_) / "a_folder_in_its_place");
    EXPECT_THROW(lock_station_root(fs_, root_), fs::filesystem_error);
}

TEST_F(single_station, only_a_pid_file_naming_this_process_is_removed) {
    const std::string own = std::to_string(::getpid());
    struct pid_case {
        std::string name;
        std::string content;  // none written when empty and missing is set
        bool missing;
        bool removed;
    };
    // The whole number must match: with process id 123, "1230" starts with the same digits but
    // names another process.
    const pid_case cases[] = {
        {"own id", own + "\n", false, true},
        {"own id without line end, with blanks", "  " + own + " ", false, true},
        {"another process", "1\n", false, false},
        {"own id as a prefix", own + "0\n", false, false},
        {"empty", "", false, false},
        {"missing", "", true, false},
    };
    for (const auto& c : cases) {
        const fs::path f = dir_ / "pid";
        fs::remove(f);
        if (!c.missing) write(f, c.content);
        EXPECT_EQ(remove_own_pid_file(fs_, f), c.removed) << c.name;
        // The file is left exactly when it was written and not removed; the empty one therefore
        // stays.
        EXPECT_EQ(fs::exists(f), !c.missing && !c.removed) << c.name;
    }
}

// After a load the station writes its id into both pid files, then the
// parameter report; an access denial with verbose off ends that step quietly
// (what follows it stays unwritten), any other fault is thrown.
TEST_F(single_station, pid_files_then_the_parameter_report_as_one_step) {
    const std::string own = std::to_string(::getpid()) + "\n";
    struct step_case {
        const char* name;
        const char* params;
        const char* denied;  // part of the path whose file cannot be opened; none when empty
        int err;
        bool root_pid, app_pid, report, throws;
    };
    // The writing order shows in the flags: with the app pid denied, the root pid exists and the
    // report does not. ENOSPC throws even without verbose.
    const step_case cases[] = {
        {"no fault", "", "", 0, true, true, true, false},
        {"root pid denied", "", "TSRN_ROOT/private/.pid", EACCES, false, false, false, false},
        {"app pid denied", "", "station/.pid", EACCES, true, false, false, false},
        {"report denied", "", "station/.appparam", EACCES, true, true, false, false},
        {"root pid denied, verbose", "VERBOSE, yes\n", "TSRN_ROOT/private/.pid", EACCES, false, false, false, true},
        {"app pid full disk", "", "station/.pid", ENOSPC, true, false, false, true},
    };
    for (const auto& c : cases) {
        fs_.heal();
        fs::remove_all(dir_);
        make_station("n1,A01\n", {"A01"}, c.params);
        const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
        EXPECT_EQ(pid_files(root_, k), (std::vector<fs::path>{root_ / "private" / "pid", app_ / "pid"})) << c.name;
        EXPECT_FALSE(fs::exists(app_ / "appparam.txt")) << c.name;
        // Added only after k is built, so the fault meets the writing step and not the load.
        if (*c.denied != '\0') fs_.add({test::file_op::open, c.denied, c.err});
        if (c.throws) {
            EXPECT_THROW(write_pid_files_and_params(fs_, root_, k), std::system_error) << c.name;
        } else {
            EXPECT_NO_THROW(write_pid_files_and_params(fs_, root_, k)) << c.name;
        }
        // Checked after a throw too: files finished before the fault stay in place.
        EXPECT_EQ(fs::exists(root_ / "private" / "pid"), c.root_pid) << c.name;
        if (c.root_pid) {
            EXPECT_EQ(read(root_ / "private" / "pid"), own) << c.name;
        }
        EXPECT_EQ(fs::exists(app_ / "pid"), c.app_pid) << c.name;
        if (c.app_pid) {
            EXPECT_EQ(read(app_ / "pid"), own) << c.name;
        }
        EXPECT_EQ(fs::exists(app_ / "appparam.txt"), c.report) << c.name;
    }
}

}  // namespace
}  // namespace tsn::testing
