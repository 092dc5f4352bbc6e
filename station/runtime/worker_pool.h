// The threads that serve upload connections, started before the nodes come.
//
// Starting a thread for each accepted connection put one thread start on
// every node's way to its challenge reply: in a burst of a whole site's
// nodes the listener started them one by one (a few thousand a second), and
// that queue was nearly all of a node's session. The pool keeps its threads:
// a thread that finished a job waits for the next one on a condition of its
// own, so handing a connection over wakes exactly that thread. The listener
// keeps as many ready as there are registered nodes (up to a bound), and a
// thread is started on the session path only when a burst finds none idle;
// threads idle longer than a while beyond that number are ended again.
//
// Threads: run, keep_ready, retire_idle and the counts are called by one
// owner thread (the listener); the pool's threads only take their own jobs.
// The destructor ends every thread, waiting for the jobs that still run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tsn {

class worker_pool {
public:
    using clock = std::chrono::steady_clock;

    // idle_name: the name a pool thread bears between jobs (a job names the
    // thread as it likes while it runs).
    explicit worker_pool(std::string idle_name);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Runs job on an idle thread, or on a new one when none is idle. The job
    // must not throw. Throws std::system_error when a new thread is needed
    // and the system gives none (the job is then not run).
    void run(std::function<void()> job);

    // Starts threads until n are idle; stops early, without throwing, when
    // the system gives no more threads. The number idle afterwards.
    std::size_t keep_ready(std::size_t n);

    // Ends the idle threads beyond the first keep that have been idle since
    // before idle_since (the most recently used are kept). The number ended.
    std::size_t retire_idle(std::size_t keep, clock::time_point idle_since);

    std::size_t idle() const;
    std::size_t threads() const;

private:
    struct member {
        std::thread th;
        std::condition_variable wake;  // told when job is set, or at the end
        std::function<void()> job;     // the next job; empty while idle
        bool quit = false;
        clock::time_point idle_from;   // when it last finished a job
    };

    void serve(member& m);
    // A thread of its own for a new member with job (none: it waits for
    // one), started without lock_ held, so the running threads are not held
    // up by a thread start; throws std::system_error.
    std::unique_ptr<member> start_member(std::function<void()> job);

    std::string idle_name_;
    mutable std::mutex lock_;  // guards members_, idle_ and every member's job, quit and idle_from
    std::vector<std::unique_ptr<member>> members_;
    std::vector<member*> idle_;  // the most recently idle last
};

}  // namespace tsn
