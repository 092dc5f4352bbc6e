#include "common/file_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/posix_file.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

fs::file_type type_of(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

}  // namespace

int file_env::open(const fs::path& path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw_file_error((flags & (O_EXCL | O_TRUNC)) ? "cannot create" : "cannot open", path, errno);
    }
}

std::size_t file_env::read(int fd, std::span<char> buf, const fs::path& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_file_error("cannot read", path, errno);
    }
}

void file_env::write(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void file_env::sync(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) throw_file_error("cannot flush", path, errno);
}

void file_env::close(int fd, const fs::path& path) {
    // The descriptor is gone whatever close says (EINTR included): never retry.
    if (::close(fd) != 0 && errno != EINTR) throw_file_error("cannot close", path, errno);
}

void file_env::rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_file_error("cannot replace", to, errno);
}

void file_env::remove(const fs::path& path) {
    if (::remove(path.c_str()) != 0 && errno != ENOENT) throw_file_error("cannot remove", path, errno);
}

void file_env::create_folders(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", dir, ec);
}

std::vector<folder_entry> file_env::list(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw_file_error("cannot list", dir, errno);
    std::vector<folder_entry> out;
    const int dfd = ::dirfd(d);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) throw_file_error("cannot list", dir, err);
            return out;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry removed since it was listed is passed over; any other
            // entry whose kind cannot be told fails the listing.
            const int err = errno;
            if (err == ENOENT) continue;
            ::closedir(d);
            throw_file_error("cannot read file status", dir / e->d_name, err);
        }
        out.push_back(folder_entry{std::string(name), type_of(st.st_mode)});
    }
}

std::optional<file_info> file_env::stat(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_file_error("cannot read file status", path, errno);
    }
    return file_info{type_of(st.st_mode), static_cast<std::uintmax_t>(st.st_size), st.st_mode, st.st_atim,
                     st.st_mtim};
}

double file_env::now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

void create_folders_under(file_env& env, const fs::path& root, const fs::path& dir) {
    const auto r = env.stat(root);
    if (!r || r->type != fs::file_type::directory) throw_file_error("folder is missing", root, ENOENT);
    env.create_folders(dir);
}

}  // namespace tsn
