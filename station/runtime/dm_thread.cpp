#include "runtime/dm_thread.h"

#include <utility>

namespace tsn {

bool dm_thread::try_start(std::function<void()> body) {
    if (running()) return false;
    join();
    auto done = std::make_shared<std::atomic<bool>>(false);
    th_ = std::thread([done, body = std::move(body)] {
        // Set however the body ends, so the listener never waits for a
        // thread that has finished.
        struct mark_done {
            std::atomic<bool>& flag;
            ~mark_done() { flag = true; }
        } mark{*done};
        body();
    });
    done_ = std::move(done);
    return true;
}

void dm_thread::join() {
    if (th_.joinable()) th_.join();
}

}  // namespace tsn
