#include "common/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>
#include <system_error>

#include "common/file_env.h"

namespace tsn {

namespace {

// A fresh temporary name in target's folder: ".<name>.tmp-<pid>-<n>". Such
// names start with a dot and never end in a data extension, so folder scans
// and data management pass them over (is_atomic_temp_name).
std::filesystem::path atomic_temp_path(file_env& env, const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(env.next_temp_serial()));
}

}  // namespace

[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void refuse_unwritable(const std::filesystem::path& path) {
    if (::access(path.c_str(), W_OK) != 0 && errno == EACCES) throw_file_error("cannot write", path, EACCES);
}

void fd_guard::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void replace_via_temp(file_env& env, const std::filesystem::path& target, mode_t mode,
                      const std::function<void(int fd, const std::filesystem::path& temp)>& fill) {
    // Two environments in one process number their names each from 0: a
    // name another writer holds is passed over.
    std::filesystem::path temp = atomic_temp_path(env, target);
    int fd = -1;
    for (int tries = 0;; ++tries) {
        try {
            fd = env.open(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
            break;
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() != std::errc::file_exists || tries >= 100) throw;
            temp = atomic_temp_path(env, target);
        }
    }
    fd_guard out(fd);
    try {
        fill(out.get(), temp);
        env.sync(out.get(), temp);
        env.close(out.release(), temp);
        env.rename(temp, target);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

void copy_file_whole(file_env& env, const std::filesystem::path& src, const std::filesystem::path& dst) {
    fd_guard in(env.open(src, O_RDONLY, 0));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_file_error("cannot read file status", src, errno);

    replace_via_temp(env, dst, 0600, [&](int out, const std::filesystem::path& temp) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const std::size_t n = env.read(in.get(), buf, src);
            if (n == 0) break;
            env.write(out, std::string_view(buf.data(), n), temp);
        }
        if (::fchmod(out, st.st_mode & 07777) != 0) throw_file_error("cannot set permissions", temp, errno);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) throw_file_error("cannot set times", temp, errno);
    });
}

}  // namespace tsn
