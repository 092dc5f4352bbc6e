// POSIX files: open(2) with close-on-exec, read/write retried after a
// signal, fsync, rename(2), fstatat without following links for the entries
// of a listing, fchmod and futimens, flock, setrlimit.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tsn::platform {

namespace fs = std::filesystem;

namespace {

// Looks only at the type field of the mode. The symlink case can come up only from list_folder,
// whose fstatat does not follow links; both file_status_of calls see the target.
fs::file_type type_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

file_status status_of(const struct stat& st) noexcept {
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, which
    // fs::perms numbers as POSIX does: 0100644 becomes 0644.
    return file_status{type_of(st.st_mode), static_cast<std::uintmax_t>(st.st_size),
                       static_cast<fs::perms>(st.st_mode & 07777), st.st_atim, st.st_mtim};
}

int flags_of(open_as how) noexcept {
    switch (how) {
        case open_as::read: return O_RDONLY;
        // O_EXCL makes the check and the creation one step, so of two processes creating the same
        // name only one succeeds.
        case open_as::create_new: return O_WRONLY | O_CREAT | O_EXCL;
        case open_as::create_truncate: return O_WRONLY | O_CREAT | O_TRUNC;
        case open_as::append: return O_WRONLY | O_CREAT | O_APPEND;
        case open_as::keep: return O_RDWR | O_CREAT;
    }
    return O_RDONLY;
}

}  // namespace

std::string path_text(const fs::path& path) { return path.native(); }

fs::path path_of_text(std::string_view utf8) { return fs::path(std::string(utf8)); }

int open_file(const fs::path& path, open_as how, fs::perms perms, int& fd) noexcept {
    // Set in open itself, so a program started by another thread cannot inherit the descriptor
    // before a later fcntl marks it.
    const int flags = flags_of(how) | O_CLOEXEC;
    // Counts only when the file is made, and the umask still takes bits away: 0644 under umask 077
    // gives 0600. set_file_perms is not subject to the umask.
    const auto mode = static_cast<mode_t>(perms & fs::perms::mask);
    for (;;) {
        fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int read_file(int fd, std::span<char> buf, std::size_t& got) noexcept {
    for (;;) {
        // May return fewer bytes than asked before the end of the file, so a caller reads on until
        // got is 0. An empty buf also gives 0.
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int write_file(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6.
        // After an error, the earlier pieces stay in the file.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int flush_to_disk(int fd) noexcept { return ::fsync(fd) == 0 ? 0 : errno; }

int close_file(int fd) noexcept {
    // The descriptor is gone whatever close says (EINTR included): never retry.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int rename_replacing(const fs::path& from, const fs::path& to) noexcept {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_entry(const fs::path& path) noexcept { return ::remove(path.c_str()) == 0 ? 0 : errno; }

int create_folders(const fs::path& dir) noexcept {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec.value();
}

int list_folder(const fs::path& dir, std::vector<folder_entry>& entries, fs::path& failed) {
    // Set first, so every failure not tied to one entry names the folder.
    failed = dir;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    const int dfd = ::dirfd(d);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared each round because a skipped ENOENT entry leaves it set.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            return err;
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
            failed = dir / e->d_name;
            return err;
        }
        // Entries are appended without clearing the vector, and those added before a failure stay
        // in it.
        entries.push_back(folder_entry{std::string(name), type_of(st.st_mode), dir / e->d_name});
    }
}

int file_status_of(const fs::path& path, file_status& st) noexcept {
    struct stat s {};
    // st is written only on success.
    if (::stat(path.c_str(), &s) != 0) return errno;
    st = status_of(s);
    return 0;
}

int file_status_of(int fd, file_status& st) noexcept {
    struct stat s {};
    if (::fstat(fd, &s) != 0) return errno;
    st = status_of(s);
    return 0;
}

int set_file_perms(int fd, fs::perms perms) noexcept {
    return ::fchmod(fd, static_cast<mode_t>(perms & fs::perms::mask)) == 0 ? 0 : errno;
}

int set_file_times(int fd, const timespec& atime, const timespec& mtime) noexcept {
    const timespec times[2] = {atime, mtime};
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

// errno is read only after access has failed. A missing path fails with ENOENT, so the answer is
// false.
bool write_denied(const fs::path& path) noexcept { return ::access(path.c_str(), W_OK) != 0 && errno == EACCES; }

int lock_exclusive(int fd) noexcept {
    // The lock belongs to this opening of the file, so a second open conflicts even within one
    // process. Only an interrupted call is retried.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

std::uint64_t raise_open_file_limit() noexcept {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
    rlimit raised = lim;
    // A process may raise its soft limit up to the hard one without privilege: 1024 with a hard
    // limit of 4096 becomes 4096. If that is refused, the old soft limit is returned.
    raised.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? raised.rlim_cur : lim.rlim_cur;
}

int open_null_device(int& fd) noexcept {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? 0 : errno;
}

}  // namespace tsn::platform
