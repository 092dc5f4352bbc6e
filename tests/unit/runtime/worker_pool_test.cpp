// The pool of upload threads: connections are served on threads started
// before them, a thread is reused for the next job, a burst beyond the
// threads ready still gets a thread for each job, and the threads a burst
// added end again once idle long enough.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "runtime/worker_pool.h"

namespace tsn {
namespace {

// Waits (at most 10 s) until the pool has n idle threads.
bool wait_idle(const worker_pool& pool, std::size_t n) {
    for (int i = 0; i < 1000 && pool.idle() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pool.idle() == n;
}

// Jobs that each note their thread and wait at a gate.
struct gated_jobs {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex lock;
    std::set<std::thread::id> ids;
    std::vector<std::string> names;  // this_thread_name() as each job found it
    std::atomic<int> started{0};

    std::function<void()> job() {
        return [this] {
            {
                std::lock_guard g(lock);
                ids.insert(std::this_thread::get_id());
                names.push_back(this_thread_name());
            }
            ++started;
            open.wait();
        };
    }
    bool wait_started(int n) {
        for (int i = 0; i < 1000 && started < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started == n;
    }
};

TEST(worker_pool, jobs_run_on_the_threads_started_before_them_and_each_on_its_own) {
    worker_pool pool("POOL-idle");
    EXPECT_EQ(pool.keep_ready(4), 4U);
    EXPECT_EQ(pool.threads(), 4U);
    EXPECT_EQ(pool.keep_ready(3), 4U) << "fewer asked than ready: none started, none ended";

    gated_jobs jobs;
    for (int i = 0; i < 4; ++i) pool.run(jobs.job());
    ASSERT_TRUE(jobs.wait_started(4));
    EXPECT_EQ(pool.threads(), 4U) << "a thread was started although four were ready";
    EXPECT_EQ(pool.idle(), 0U);
    EXPECT_EQ(jobs.ids.size(), 4U) << "two jobs shared a thread";
    for (const std::string& n : jobs.names) EXPECT_EQ(n, "POOL-idle");

    jobs.gate.set_value();
    EXPECT_TRUE(wait_idle(pool, 4));
    EXPECT_EQ(pool.threads(), 4U);
}

TEST(worker_pool, a_finished_thread_takes_the_next_job_and_is_renamed_between_jobs) {
    worker_pool pool("POOL-idle");
    pool.keep_ready(1);
    std::vector<std::thread::id> ran;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::promise<void> done;
        pool.run([&, i] {
            ran.push_back(std::this_thread::get_id());
            names.push_back(this_thread_name());
            set_this_thread_name("JOB-" + std::to_string(i));
            done.set_value();
        });
        done.get_future().wait();
        ASSERT_TRUE(wait_idle(pool, 1));
    }
    EXPECT_EQ(pool.threads(), 1U);
    EXPECT_EQ(ran[0], ran[1]);
    EXPECT_EQ(ran[1], ran[2]);
    EXPECT_EQ(names, (std::vector<std::string>{"POOL-idle", "POOL-idle", "POOL-idle"}))
        << "a job found the name the one before it gave the thread";
}

TEST(worker_pool, a_burst_beyond_the_ready_threads_gets_a_thread_per_job_and_they_end_when_idle_long) {
    worker_pool pool("POOL-idle");
    pool.keep_ready(2);
    gated_jobs jobs;
    for (int i = 0; i < 6; ++i) pool.run(jobs.job());
    ASSERT_TRUE(jobs.wait_started(6)) << "a job of the burst waited for another to end";
    EXPECT_EQ(pool.threads(), 6U);
    EXPECT_EQ(jobs.ids.size(), 6U);
    jobs.gate.set_value();
    ASSERT_TRUE(wait_idle(pool, 6));

    // Idle since after the given time: none ended.
    EXPECT_EQ(pool.retire_idle(2, worker_pool::clock::now() - std::chrono::hours(1)), 0U);
    EXPECT_EQ(pool.threads(), 6U);
    // Idle since before it: all beyond the two kept end.
    EXPECT_EQ(pool.retire_idle(2, worker_pool::clock::now() + std::chrono::seconds(1)), 4U);
    EXPECT_EQ(pool.threads(), 2U);
    EXPECT_EQ(pool.idle(), 2U);
    EXPECT_EQ(pool.retire_idle(2, worker_pool::clock::now() + std::chrono::seconds(1)), 0U);

    // The threads kept still serve.
    std::promise<void> done;
    pool.run([&done] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 2U);
}

TEST(worker_pool, the_end_of_the_pool_waits_for_the_jobs_still_running) {
    std::atomic<bool> finished{false};
    {
        worker_pool pool("POOL-idle");
        pool.keep_ready(3);
        std::promise<void> started;
        pool.run([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tsn
