// The fatal-error routine: what it shows and logs, and that it stops the
// station without touching the exit code.
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/fatal.h"
#include "core/state.h"

namespace tsn {
namespace {

// A standard exception gives its type and text, whether passed directly or as a pointer. Something
// else that was thrown, such as the int 42, gives just its type name, and an empty pointer gives
// None.
TEST(error_repr, names_the_kind_and_the_text) {
    EXPECT_EQ(error_repr(std::runtime_error("disk gone")), "std::runtime_error('disk gone')");
    EXPECT_EQ(error_repr(std::make_exception_ptr(std::invalid_argument("x"))), "std::invalid_argument('x')");
    EXPECT_EQ(error_repr(std::make_exception_ptr(42)), "int()");
    EXPECT_EQ(error_repr(std::exception_ptr()), "None");
}

TEST(my_raise, reports_with_the_thread_name_and_stops_the_station) {
    station stn;
    stn.style = PLAIN_STYLES;
    stn.MY_RAISE_WAIT = 0.0;
    std::thread t([&stn] {
        // The name is set inside the new thread because the report names the thread that calls
        // my_raise.
        set_this_thread_name("TCP-000042");
        my_raise(stn, std::make_exception_ptr(std::logic_error("bad state")), "read_socket");
    });
    t.join();
    EXPECT_FALSE(stn.RUN_TCP);
    EXPECT_TRUE(stn.STOP_DATA_MAN);
    EXPECT_EQ(stn.EXIT_CODE, EXIT_FATAL) << "a service manager sees the station did not stop by request";

    // A code chosen before the failure stays.
    stn.EXIT_CODE = 98;
    // This second failure comes from the test's own thread. It may add a report, but 98 must not
    // be replaced by EXIT_FATAL.
    my_raise(stn, std::make_exception_ptr(std::logic_error("late")), "read_socket");
    EXPECT_EQ(stn.EXIT_CODE, 98);
    const auto shown = stn.PRT_Q.take();
    ASSERT_TRUE(shown);
    // take() returns the oldest entry, so this is the first failure. The console text begins with
    // "# ", while the logged text below begins directly with the exclamation marks.
    EXPECT_EQ(shown->rfind("# ", 0), 0U);
    EXPECT_NE(shown->find("!!! Internal Error/Uncaught exception std::logic_error('bad state') in thread TCP-000042\n"),
              std::string::npos)
        << *shown;
    const auto logged = stn.LOG_Q.take();
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->rfind("!!! Internal Error/Uncaught exception std::logic_error('bad state') in thread TCP-000042", 0),
              0U);
}

}  // namespace
}  // namespace tsn
