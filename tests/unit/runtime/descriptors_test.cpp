// The open-descriptor limit and the spare descriptor, in a child process
// whose limit the test lowers (the test program keeps its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/descriptors.h"
#include "unprivileged.h"

namespace tsn {
namespace {

using tsn::testing::run_in_child;

TEST(descriptors, the_soft_limit_is_raised_to_the_hard_limit) {
    const int rc = run_in_child([] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
        if (lim.rlim_max < 128) return 0;  // nothing to raise here
        const rlim_t hard = lim.rlim_max;
        lim.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
        if (raise_open_file_limit() != hard) return 3;
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != hard) return 4;
        if (raise_open_file_limit() != hard) return 5;  // already there
        return 0;
    });
    EXPECT_EQ(rc, 0) << "2: cannot lower, 3: not raised, 4: limit not in force, 5: second call";
}

TEST(descriptors, the_spare_gives_one_open_when_none_is_left_and_is_taken_back) {
    const int rc = run_in_child([] {
        // A limit just above the descriptors in use, then every one taken.
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        const rlimit low{static_cast<rlim_t>(highest + 8), static_cast<rlim_t>(highest + 8)};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
        spare_descriptor spare;
        if (!spare.held()) return 2;
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        if (errno != EMFILE) return 3;

        spare.release();
        if (spare.held()) return 4;
        const int report = ::open("/dev/null", O_RDONLY);  // the report's file
        if (report < 0) return 5;
        if (spare.take()) return 6;  // still none left while the report's file is open
        ::close(report);
        if (!spare.take() || !spare.held()) return 7;
        if (::open("/dev/null", O_RDONLY) >= 0 || errno != EMFILE) return 8;
        if (!spare.take()) return 9;  // held: nothing to do
        return 0;
    });
    EXPECT_EQ(rc, 0) << "1: limit, 2: no spare at the start, 3: not exhausted, 4: still held, "
                        "5: no open after release, 6: taken while none free, 7: not taken back, "
                        "8: an open beyond the limit, 9: take while held";
}

}  // namespace
}  // namespace tsn
