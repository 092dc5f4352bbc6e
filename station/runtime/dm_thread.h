// The data management thread as the listener keeps it: at most one run at a
// time, and the listener never waits for one.
//
// A run may pause for a long time (data management gives way to every node
// between its time request and the end of its upload; core/state.h says
// how long a mark may hold it), while
// the listener must go on accepting connections and acting on signals. So a
// new run starts only once the previous one is done, and a thread is joined
// only when it is done (or at exit, after STOP_DATA_MAN has ended it).
//
// Threads: one owner (the listener's main thread) calls every member; the
// run's thread only sets the done flag as the last thing it does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tsn {

class dm_thread {
public:
    dm_thread() = default;
    dm_thread(const dm_thread&) = delete;
    dm_thread& operator=(const dm_thread&) = delete;
    ~dm_thread() { join(); }

    // Starts body on a thread of its own when no run is going (joining the
    // previous, finished one); false, at once, when the previous run is still
    // going. A failure to start a thread is thrown.
    bool try_start(std::function<void()> body);

    // A run was started and has not ended yet.
    bool running() const noexcept { return th_.joinable() && !done_->load(); }

    // Waits for the run to end (process exit: ask it to stop first).
    void join();

private:
    std::thread th_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tsn
