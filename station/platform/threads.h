// The calling thread's name as the system's tools show it (top, gdb, a
// debugger's thread list).
//
// Threads: each thread names itself.
#pragma once

#include <string_view>

namespace tsn::platform {

// Names the calling thread. Where the system limits the length (Linux: 15
// bytes) the name is cut to it.
void name_this_thread(std::string_view name) noexcept;

}  // namespace tsn::platform
