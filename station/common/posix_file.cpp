#include "common/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>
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

void replace_via_temp(const std::filesystem::path& target, mode_t mode,
                      const std::function<void(int fd, const std::filesystem::path& temp)>& fill) {
    const std::filesystem::path temp = atomic_temp_path(target);
    fd_guard out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0) throw_file_error("cannot create", temp, errno);
    try {
        fill(out.get(), temp);
        if (::fsync(out.get()) != 0) throw_file_error("cannot flush", temp, errno);
        if (::close(out.release()) != 0) throw_file_error("cannot close", temp, errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_file_error("cannot replace", target, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

void copy_file_whole(const std::filesystem::path& src, const std::filesystem::path& dst) {
    fd_guard in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_file_error("cannot open", src, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_file_error("cannot read file status", src, errno);

    replace_via_temp(dst, 0600, [&](int out, const std::filesystem::path& temp) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_file_error("cannot read", src, errno);
            }
            if (n == 0) break;
            write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), temp);
        }
        if (::fchmod(out, st.st_mode & 07777) != 0) throw_file_error("cannot set permissions", temp, errno);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) throw_file_error("cannot set times", temp, errno);
    });
}

}  // namespace tsn
