#include "core/station.h"

#include <utility>

namespace tsn {

void station::stop_station() noexcept {
    RUN_TCP = false;
    STOP_DATA_MAN = true;
}

std::shared_ptr<const key_tag_sched> station::cnf() const {
    std::lock_guard g(cnf_lock_);
    return cnf_;
}

void station::set_cnf(std::shared_ptr<const key_tag_sched> p) {
    std::shared_ptr<const key_tag_sched> old;
    {
        std::lock_guard g(cnf_lock_);
        old = std::exchange(cnf_, std::move(p));
    }
    // old is released here, outside the lock: its last user may be this thread.
}

}  // namespace tsn
