// Requests from outside the process: each signal sets its own flag and
// nothing else, the process goes on, a request without a flag keeps the
// system's default, and a closed peer's SIGPIPE is ignored. Each case runs
// in a child, so the test program keeps its own signal handling.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "unprivileged.h"

namespace tsn::platform {
namespace {

using tsn::testing::run_in_child;

TEST(request_handlers, each_signal_sets_its_flag_and_the_process_goes_on) {
    const struct {
        int sig;
        int flag;  // index into the flags below
    } cases[] = {{SIGINT, 0}, {SIGTERM, 1}, {SIGHUP, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        const int rc = run_in_child([&c] {
            static std::atomic<bool> flags[3];
            install_request_handlers({&flags[0], &flags[1], &flags[2], nullptr, nullptr});
            if (::raise(c.sig) != 0) return 1;
            for (int i = 0; i < 3; ++i) {
                if (flags[i] != (i == c.flag)) return 10 + i;
            }
            // Raised again, the same handler answers (no one-shot handler).
            flags[c.flag] = false;
            ::raise(c.sig);
            return flags[c.flag] ? 0 : 20;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(request_handlers, a_request_without_a_flag_keeps_the_default_and_sigpipe_is_ignored) {
    const int rc = run_in_child([] {
        static std::atomic<bool> interrupt;
        for (const int sig : {SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);  // whatever the parent ignored
        install_request_handlers({&interrupt, nullptr, nullptr, nullptr, nullptr});
        struct sigaction sa {};
        for (const int sig : {SIGTERM, SIGHUP}) {
            if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL) return sig;
        }
        if (::sigaction(SIGINT, nullptr, &sa) != 0 || (sa.sa_flags & SA_RESTART) == 0) return 100;
        ::raise(SIGPIPE);  // ends the child unless ignored
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tsn::platform
