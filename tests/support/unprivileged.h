// Runs a check in a child process without root privileges (user and group
// nobody), so file modes apply as they do to a station that is not root:
// tests of "access denied" work when the suite runs as root, as in CI.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tsn::testing {

// The check returns 0 on success, another code (below 200) naming what
// failed. Returns the child's exit code, -1 when privileges cannot be dropped
// here (the caller skips), -2 when the child did not exit normally.
inline int run_unprivileged(const std::function<int()>& check) {
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(200);
        }
        int rc = 201;
        try {
            rc = check();
        } catch (...) {
            rc = 202;
        }
        ::_exit(rc);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    const int rc = WEXITSTATUS(status);
    return rc == 200 ? -1 : rc;
}

}  // namespace tsn::testing
