/*
 * Forwards to the platform layer; a negative fd_ alone marks the reserve as not held, so release
 * and take may be repeated.
 */
#include "runtime/descriptors.h"

#include "platform/files.h"

namespace tsn {

std::uint64_t raise_open_file_limit() noexcept { return platform::raise_open_file_limit(); }

void spare_descriptor::release() noexcept {
    if (fd_ < 0) return;
    platform::close_file(fd_);
    fd_ = -1;
}

bool spare_descriptor::take() noexcept {
    int fd = -1;
    if (fd_ < 0 && platform::open_null_device(fd) == 0) fd_ = fd;
    return fd_ >= 0;
}

}  // namespace tsn
