#include "platform/threads.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace tsn::platform {

void name_this_thread(std::string_view name) noexcept {
    // 15 bytes and the terminating NUL: longer names are refused, not cut.
    std::array<char, 16> os_name{};
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), os_name.size() - 1), os_name.begin());
    pthread_setname_np(pthread_self(), os_name.data());
}

}  // namespace tsn::platform
