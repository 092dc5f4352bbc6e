/*
 * Forwards each file operation to a platform function that reports an errno value, 0 meaning
 * success, and turns any other value into an exception naming the path. The descriptor methods
 * take the path for that message only; the descriptor alone selects the file. Two results are
 * softened: removing a missing entry succeeds, and the status of a missing path is an empty
 * optional.
 */
#include "common/file_env.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/file_error.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

int file_env::open(const fs::path& path, open_as how, fs::perms perms) {
    int fd = -1;
    if (const int err = platform::open_file(path, how, perms, fd); err != 0) {
        // Only the two modes that always start a new file say "cannot create"; append and keep
        // report "cannot open".
        const bool creates = how == open_as::create_new || how == open_as::create_truncate;
        throw_file_error(creates ? "cannot create" : "cannot open", path, err);
    }
    return fd;
}

std::size_t file_env::read(int fd, std::span<char> buf, const fs::path& path) {
    std::size_t got = 0;
    if (const int err = platform::read_file(fd, buf, got); err != 0) throw_file_error("cannot read", path, err);
    return got;
}

void file_env::write(int fd, std::string_view bytes, const fs::path& path) {
    if (const int err = platform::write_file(fd, bytes); err != 0) throw_file_error("cannot write", path, err);
}

void file_env::sync(int fd, const fs::path& path) {
    if (const int err = platform::flush_to_disk(fd); err != 0) throw_file_error("cannot flush", path, err);
}

void file_env::close(int fd, const fs::path& path) {
    if (const int err = platform::close_file(fd); err != 0) throw_file_error("cannot close", path, err);
}

void file_env::rename(const fs::path& from, const fs::path& to) {
    if (const int err = platform::rename_replacing(from, to); err != 0) throw_file_error("cannot replace", to, err);
}

void file_env::remove(const fs::path& path) {
    // Tolerating ENOENT also covers an entry that another thread or program removed first.
    if (const int err = platform::remove_entry(path); err != 0 && err != ENOENT) {
        throw_file_error("cannot remove", path, err);
    }
}

void file_env::create_folders(const fs::path& dir) {
    if (const int err = platform::create_folders(dir); err != 0) throw_file_error("cannot create folder", dir, err);
}

std::vector<folder_entry> file_env::list(const fs::path& dir) {
    std::vector<folder_entry> out;
    fs::path failed;
    if (const int err = platform::list_folder(dir, out, failed); err != 0) {
        // The platform call names the path that failed, which tells a folder that cannot be listed
        // from an entry in it whose status cannot be read.
        throw_file_error(failed == dir ? "cannot list" : "cannot read file status", failed, err);
    }
    return out;
}

std::optional<file_info> file_env::stat(const fs::path& path) {
    file_info st;
    if (const int err = platform::file_status_of(path, st); err != 0) {
        // Only ENOENT counts as absence. Other errors, such as a refused access, throw, so that
        // callers do not take an unreachable file for a missing one.
        if (err == ENOENT) return std::nullopt;
        throw_file_error("cannot read file status", path, err);
    }
    return st;
}

file_info file_env::stat_open(int fd, const fs::path& path) {
    file_info st;
    if (const int err = platform::file_status_of(fd, st); err != 0) throw_file_error("cannot read file status", path, err);
    return st;
}

void file_env::set_perms(int fd, fs::perms perms, const fs::path& path) {
    if (const int err = platform::set_file_perms(fd, perms); err != 0) {
        throw_file_error("cannot set permissions", path, err);
    }
}

void file_env::set_times(int fd, const timespec& atime, const timespec& mtime, const fs::path& path) {
    if (const int err = platform::set_file_times(fd, atime, mtime); err != 0) {
        throw_file_error("cannot set times", path, err);
    }
}

bool file_env::write_denied(const fs::path& path) { return platform::write_denied(path); }

// Follows the system clock, so it can jump when that clock is set.
double file_env::now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

void fd_guard::reset() noexcept {
    // A negative descriptor means nothing is owned, so a second reset, or the destructor after
    // release, does nothing.
    if (fd_ < 0) return;
    // An exception leaving this noexcept function would end the program, and the destructor may
    // run while another exception is already unwinding.
    try {
        env_.close(fd_, path_);
    } catch (...) {
        // The descriptor is gone whatever the close said.
    }
    fd_ = -1;
}

// The root is checked first because create_folders would make it along with the other missing
// parents. A root that exists but is no folder is reported as missing too. Both calls go through
// env, so a dry run checks and creates in its own picture of the disk.
void create_folders_under(file_env& env, const fs::path& root, const fs::path& dir) {
    const auto r = env.stat(root);
    if (!r || r->type != fs::file_type::directory) throw_file_error("folder is missing", root, ENOENT);
    env.create_folders(dir);
}

}  // namespace tsn
