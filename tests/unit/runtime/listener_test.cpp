// Worker names and the interval lists of the listener's notes.
#include <gtest/gtest.h>

#include "runtime/listener.h"

namespace tsn {
namespace {

TEST(listener_names, workers_are_named_from_a_16_bit_counter_with_a_predecessor) {
    struct name_case {
        std::uint16_t counter;
        unsigned processors;
        const char* name;
        const char* pred;
    };
    const name_case cases[] = {
        {0, 8, "TCP-000000", "TCP-065532"},  {0, 4, "TCP-000000", "TCP-065532"},
        {0, 1, "TCP-000000", "TCP-065535"},  {10, 2, "TCP-000010", "TCP-000008"},
        {65535, 4, "TCP-065535", "TCP-065531"}, {3, 4, "TCP-000003", "TCP-065535"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_name(c.counter), c.name);
        EXPECT_EQ(predecessor_name(c.counter, c.processors), c.pred) << c.counter << "/" << c.processors;
    }
    // The counter wraps from 65535 to 0.
    EXPECT_EQ(worker_name(static_cast<std::uint16_t>(65535 + 1)), "TCP-000000");
}

TEST(listener_names, interval_lists) {
    EXPECT_EQ(interval_list_text({}), "()");
    EXPECT_EQ(interval_list_text({0.1234, 2.0, 10.0005}), "(0.123, 2.000, 10.001)");
}

}  // namespace
}  // namespace tsn
