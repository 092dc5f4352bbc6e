#include "common/posix_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace tsn {

namespace {
std::atomic<unsigned> TEMP_COUNTER{0};  // makes temporary names unique within the process
}

[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void fd_guard::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(TEMP_COUNTER.fetch_add(1)));
}

}  // namespace tsn
