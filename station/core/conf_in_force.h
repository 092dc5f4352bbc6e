// The configuration object in force, for code that cannot run without one
// (an upload worker, a data-management run, the key menu's reports).
//
// Threads: any thread; the pointer keeps the object alive across a reload.
#pragma once

#include <memory>
#include <stdexcept>

#include "core/station.h"

namespace tsn {

// stn.cnf(), or std::logic_error with the text missing when start-up has not
// built an object yet: a programming error, which the fatal-error routine
// reports.
inline std::shared_ptr<const key_tag_sched> conf_in_force(const station& stn,
                                                          const char* missing = "no configuration in force") {
    auto c = stn.cnf();
    if (!c) throw std::logic_error(missing);
    return c;
}

}  // namespace tsn
