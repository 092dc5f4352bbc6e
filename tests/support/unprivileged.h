// Runs a check in a child process: as it is (a check that changes
// process-wide limits or holds locks that must go with a process), or
// without root privileges (user and group nobody), so file modes apply as
// they do to a station that is not root: tests of "access denied" work when
// the suite runs as root, as in CI.
//
// Windows has no fork: there a check cannot run in a child (NO_CHILD) and
// cannot drop privileges (-1), and the callers skip.
#pragma once

#include <functional>

#ifdef _WIN32

namespace tsn::testing {

inline constexpr int NO_CHILD = -3;

inline int run_in_child(const std::function<int()>&, const std::function<int()>& = {}) { return NO_CHILD; }

inline int run_unprivileged(const std::function<int()>&) { return -1; }

}  // namespace tsn::testing

#else

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tsn::testing {

inline constexpr int NO_CHILD = -3;

// The check returns 0 on success, another code (below 200) naming what
// failed. Returns the child's exit code, -2 when the child did not exit
// normally. before runs in the child first; a non-zero result from it ends
// the child with that code.
inline int run_in_child(const std::function<int()>& check, const std::function<int()>& before = {}) {
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        int rc = before ? before() : 0;
        if (rc == 0) {
            rc = 201;
            try {
                rc = check();
            } catch (...) {
                rc = 202;
            }
        }
        ::_exit(rc);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// As run_in_child, as user and group nobody; -1 when privileges cannot be
// dropped here (the caller skips).
inline int run_unprivileged(const std::function<int()>& check) {
    const int rc = run_in_child(check, [] {
        return ::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                   ? 200
                   : 0;
    });
    return rc == 200 ? -1 : rc;
}

}  // namespace tsn::testing

#endif
