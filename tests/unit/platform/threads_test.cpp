// A thread's name as the system's tools see it: Linux takes 15 bytes at
// most and refuses a longer name whole, so a long name is cut, not lost.
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace tsn::platform {
namespace {

std::string system_name_after(const std::string& name) {
    std::string seen;
    std::thread([&] {
        name_this_thread(name);
        char buf[64] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
    }).join();
    return seen;
}

TEST(thread_names, short_names_whole_long_names_cut_to_15_bytes) {
    const struct {
        const char* name;
        const char* seen;
    } cases[] = {
        {"TCP-000042", "TCP-000042"},
        {"data_manage", "data_manage"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a_thread_name_of_28_bytes_xy", "a_thread_name_o"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(system_name_after(c.name), c.seen);
    }
}

}  // namespace
}  // namespace tsn::platform
