#include "runtime/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace tsn {

rlim_t raise_open_file_limit() noexcept {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? raised.rlim_cur : lim.rlim_cur;
}

void spare_descriptor::release() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

bool spare_descriptor::take() noexcept {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

}  // namespace tsn
