// The sweep of temporary files that interrupted atomic writes left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/leftovers.h"
#include "station_tree.h"
#include "unprivileged.h"

namespace tsn::testing {
namespace {

class leftovers : public station_test {
protected:
    std::size_t sweep(const std::vector<temp_sweep_root>& roots) {
        return remove_atomic_temps(fs_, roots, [this](const std::string& line) { reports_.push_back(line); });
    }
    std::vector<std::string> reports_;
};

TEST_F(leftovers, only_temporary_files_of_atomic_writes_go_and_links_are_not_followed) {
    const fs::path data = root_ / "data";
    const std::vector<fs::path> gone = {
        data / "t1" / ".20240314_100000.csv.tmp-4242-0",
        data / "+plus_tsn" / "t1" / ".20240314_100000.tsn.tmp-4242-1",
        root_ / "private" / ".stat_history.tmp-17-3",
        root_ / "private" / "future" / "t1" / ".20990101000000.csv.tmp-4242-2",
        root_ / "dev_dump" / "t1" / ".dump.txt.tmp-9-9",
        app_ / ".status.txt.tmp-1-2",
        app_ / "t1" / "deeper" / ".x.csv.tmp-1-12",
    };
    const std::vector<fs::path> kept = {
        data / "t1" / "20240314_100000.csv",
        data / "t1" / ".notes.tmp-old",          // not the shape: no "-<pid>-<n>"
        data / "t1" / "x.csv.tmp-1-2",           // no leading dot
        data / "t1" / ".x.csv.tmp-1-",           // no counter
        data / "t1" / ".x.csv.tmp-1-2a",         // counter not all digits
        root_ / "private" / "sub" / ".y.tmp-1-1",  // private is swept without its sub-folders
        root_ / "app_root.conf",
        root_ / ".top.tmp-1-1",                  // the station root itself is not swept
        dir_ / "elsewhere" / ".z.csv.tmp-1-1",   // reachable only through a link
    };
    for (const auto& f : gone) write(f, "cut");
    for (const auto& f : kept) write(f, "keep");
    const bool links = make_link(dir_ / "elsewhere", app_ / "link_to_elsewhere", true);
    // A link named like a temporary file is not one of the station's files.
    if (links) {
        ASSERT_TRUE(make_link(data / "t1" / "20240314_100000.csv", app_ / ".link.csv.tmp-1-1", false));
    }
    // A folder named like one is passed over (its content is swept).
    fs::create_directories(app_ / ".dir.tmp-1-1");

    EXPECT_EQ(sweep(station_temp_roots(root_, app_)), gone.size());
    EXPECT_TRUE(reports_.empty()) << reports_.front();
    for (const auto& f : gone) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    if (links) {
        EXPECT_TRUE(fs::is_symlink(app_ / ".link.csv.tmp-1-1"));
    }
    EXPECT_TRUE(fs::is_directory(app_ / ".dir.tmp-1-1"));

    // Nothing left: a second sweep finds nothing; missing roots are no failure.
    EXPECT_EQ(sweep(station_temp_roots(root_, app_)), 0U);
    EXPECT_EQ(sweep(station_temp_roots(dir_ / "no_such_root", "")), 0U);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(leftovers, an_application_folder_not_set_is_not_swept) {
    const auto roots = station_temp_roots(root_, "");
    for (const auto& r : roots) EXPECT_FALSE(r.dir.empty());
    EXPECT_EQ(roots.size(), 4U);
}

// A folder that cannot be listed and a file that cannot be removed are
// reported, one line each, and the sweep goes on. File modes bind only a
// process that is not root: the sweep runs unprivileged.
TEST_F(leftovers, failures_are_reported_and_the_sweep_goes_on) {
    write(dir_ / "locked" / ".a.tmp-1-1", "cut");     // its folder may not be written
    write(dir_ / "closed" / "inner" / ".b.tmp-1-1", "cut");  // its folder may not be read
    write(dir_ / "open" / ".c.tmp-1-1", "cut");
    write(dir_ / "not_a_folder", "file");
    open_tree(dir_);
    fs::permissions(dir_ / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "closed" / "inner", fs::perms::owner_all);

    const int rc = run_unprivileged([&] {
        const std::size_t n = sweep({{dir_ / "not_a_folder", true},
                                     {dir_ / "locked", true},
                                     {dir_ / "closed", true},
                                     {dir_ / "open", true}});
        if (n != 1) return 1;
        if (fs::exists(dir_ / "open" / ".c.tmp-1-1")) return 2;
        if (reports_.size() != 3) return 3;
        if (reports_[0].find("Cannot list " + (dir_ / "not_a_folder").string()) != 0) return 4;
        if (reports_[1].find("Cannot remove " + (dir_ / "locked" / ".a.tmp-1-1").string()) != 0) return 5;
        if (reports_[2].find("Cannot list " + (dir_ / "closed" / "inner").string()) != 0) return 6;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(rc, 0) << "1: removed count, 2: the open folder not swept, 3: number of reports, 4-6: report lines";
    EXPECT_TRUE(fs::exists(dir_ / "locked" / ".a.tmp-1-1"));
}

}  // namespace
}  // namespace tsn::testing
