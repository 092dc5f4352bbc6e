// The data management thread as the listener keeps it: a run that is still
// going is never waited for, and no second run starts beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/dm_thread.h"

namespace tsn {
namespace {

// Waits (at most 10 s) until the run has ended.
bool wait_ended(const dm_thread& dm) {
    for (int i = 0; i < 1000 && dm.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !dm.running();
}

TEST(dm_thread, a_run_still_going_is_not_waited_for_and_not_doubled) {
    dm_thread dm;
    EXPECT_FALSE(dm.running());
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    ASSERT_TRUE(dm.try_start([&first, open] {
        ++first;
        open.wait();  // a run paused for uploads
    }));
    EXPECT_TRUE(dm.running());

    // Asked again while the first run waits: declined without waiting for it.
    auto asked = std::async(std::launch::async, [&dm, &second] { return dm.try_start([&second] { ++second; }); });
    const bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate.set_value();
    ASSERT_TRUE(answered) << "try_start waited for the running thread";
    EXPECT_FALSE(asked.get());

    ASSERT_TRUE(wait_ended(dm));
    EXPECT_TRUE(dm.try_start([&second] { ++second; })) << "the finished run is joined and the next starts";
    dm.join();
    EXPECT_FALSE(dm.running());
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
}

}  // namespace
}  // namespace tsn
