/*
 * Runs jobs on threads that are kept for reuse. run hands a job to an idle thread or starts a new
 * one; serve executes it and puts the thread back in idle_. keep_ready starts threads in advance,
 * and retire_idle ends those that have been idle too long. members_ owns the threads while idle_
 * holds plain pointers to them, and lock_ guards both lists.
 */
#include "runtime/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/state.h"

namespace tsn {

worker_pool::worker_pool(std::string idle_name) : idle_name_(std::move(idle_name)) {}

worker_pool::~worker_pool() {
    std::vector<std::unique_ptr<member>> all;
    {
        std::lock_guard g(lock_);
        for (const auto& m : members_) m->quit = true;
        all = std::move(members_);
        idle_.clear();
    }
    for (const auto& m : all) m->wake.notify_one();
    // Joined without lock_, because serve must take it to wake and leave. A busy thread finishes
    // its job first.
    for (const auto& m : all) m->th.join();
}

void worker_pool::serve(member& m) {
    set_this_thread_name(idle_name_);
    std::unique_lock g(lock_);
    for (;;) {
        // The predicate is tested before sleeping too, so a job set before the thread gets here is
        // not lost.
        m.wake.wait(g, [&m] { return m.job || m.quit; });
        if (!m.job) return;  // quit, and nothing left to do
        std::function<void()> job = std::exchange(m.job, nullptr);
        g.unlock();
        job();
        job = nullptr;  // what the job held goes before the thread is offered again
        set_this_thread_name(idle_name_);
        g.lock();
        m.idle_from = clock::now();
        // A thread told to quit is not offered again; the next turn of the loop ends it.
        if (!m.quit) idle_.push_back(&m);
    }
}

std::unique_ptr<worker_pool::member> worker_pool::start_member(std::function<void()> job) {
    auto m = std::make_unique<member>();
    member& ref = *m;
    ref.job = std::move(job);  // set before the thread runs: it reads it under lock_ only
    ref.idle_from = clock::now();
    // The thread keeps a reference to the member, which lives on the heap, so moving the
    // unique_ptr leaves the address valid.
    ref.th = std::thread([this, &ref] { serve(ref); });
    return m;
}

void worker_pool::run(std::function<void()> job) {
    member* m = nullptr;
    {
        std::lock_guard g(lock_);
        if (!idle_.empty()) {
            // The thread idle for the shortest time is taken, so the others keep ageing at the
            // front for retire_idle.
            m = idle_.back();
            idle_.pop_back();
            m->job = std::move(job);
        }
    }
    if (m != nullptr) {
        m->wake.notify_one();
        return;
    }
    // A burst found every thread busy: this one is started on the way.
    std::unique_ptr<member> started = start_member(std::move(job));
    std::lock_guard g(lock_);
    members_.push_back(std::move(started));
}

std::size_t worker_pool::keep_ready(std::size_t n) {
    for (;;) {
        {
            std::lock_guard g(lock_);
            if (idle_.size() >= n) return idle_.size();
        }
        std::unique_ptr<member> started;
        try {
            started = start_member(nullptr);
        } catch (const std::system_error&) {
            break;  // the system's limit: what is ready serves, the rest start when needed
        }
        std::lock_guard g(lock_);
        idle_.push_back(started.get());
        members_.push_back(std::move(started));
    }
    std::lock_guard g(lock_);
    return idle_.size();
}

std::size_t worker_pool::retire_idle(std::size_t keep, clock::time_point idle_since) {
    std::vector<std::unique_ptr<member>> ended;
    {
        std::lock_guard g(lock_);
        // idle_ holds the longest idle first.
        std::size_t n = 0;
        while (idle_.size() - n > keep && idle_[n]->idle_from < idle_since) ++n;
        // With five threads all idle long enough and keep 2, n stops at 3, and the two that went
        // idle last remain.
        if (n == 0) return 0;
        for (std::size_t i = 0; i < n; ++i) {
            member* m = idle_[i];
            m->quit = true;
            const auto it = std::find_if(members_.begin(), members_.end(), [m](const auto& p) { return p.get() == m; });
            ended.push_back(std::move(*it));
            members_.erase(it);
        }
        idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (const auto& m : ended) m->wake.notify_one();
    for (const auto& m : ended) m->th.join();
    return ended.size();
}

std::size_t worker_pool::idle() const {
    std::lock_guard g(lock_);
    return idle_.size();
}

std::size_t worker_pool::threads() const {
    std::lock_guard g(lock_);
    return members_.size();
}

}  // namespace tsn
