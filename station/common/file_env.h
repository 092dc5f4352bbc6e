// The station's one way to the file system and the clock.
//
// Every file the station writes, every folder it lists and every copy it
// makes goes through a file_env, and so does "now". The program uses the
// real one (the platform's files, platform/files.h, and the system clock).
// Tests put a double in its place that fails chosen calls with a chosen
// errno (a full disk, an I/O error, no free descriptor, a folder that
// vanished), so the station's handling of such faults is tested without a
// second user or a full disk.
//
// Every failure is a std::filesystem::filesystem_error carrying the errno of
// the failing call in the generic category.
//
// The program makes one real environment and hands it down (the station
// object holds it); nothing reaches it through a global.
//
// Threads: the methods may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace tsn {

// An entry of a folder, with its own type: a symbolic link is a link, not
// what it points to. Its name is UTF-8 text; its path, the folder joined
// with the name as the system gave it, is the one to open it by.
using platform::folder_entry;

// What the station needs to know of a file (links followed): type, size,
// permission bits, access and modification times.
using file_info = platform::file_status;

// How a file is opened (always binary, never inherited).
using platform::open_as;

class file_env {
public:
    virtual ~file_env() = default;

    // Opens path; the descriptor, which the caller closes. perms are the
    // permission bits of a file that is made.
    virtual int open(const std::filesystem::path& path, open_as how, std::filesystem::perms perms);
    // Reads up to buf.size() bytes from fd; 0 at the end of the file.
    virtual std::size_t read(int fd, std::span<char> buf, const std::filesystem::path& path);
    // Writes all bytes to fd.
    virtual void write(int fd, std::string_view bytes, const std::filesystem::path& path);
    // Flushes fd's data to the disk.
    virtual void sync(int fd, const std::filesystem::path& path);
    // Closes fd; an error of the close (a late write error) is thrown after
    // the descriptor is gone.
    virtual void close(int fd, const std::filesystem::path& path);
    // Renames from to to, replacing to.
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Removes a file or an empty folder; a missing one is no failure.
    virtual void remove(const std::filesystem::path& path);
    // Creates dir and its missing parents.
    virtual void create_folders(const std::filesystem::path& dir);
    // The entries of dir (no "." and ".."), in no particular order. An entry
    // removed while it is listed is left out; one whose kind cannot be read
    // fails the listing.
    virtual std::vector<folder_entry> list(const std::filesystem::path& dir);
    // The file's type, size, permission bits and times; nothing when it does
    // not exist.
    virtual std::optional<file_info> stat(const std::filesystem::path& path);
    // The same of the file open as fd, which is path.
    virtual file_info stat_open(int fd, const std::filesystem::path& path);
    // Sets the permission bits of the file open as fd, which is path.
    virtual void set_perms(int fd, std::filesystem::perms perms, const std::filesystem::path& path);
    // Sets the access and modification times of the file open as fd, which is path.
    virtual void set_times(int fd, const timespec& atime, const timespec& mtime, const std::filesystem::path& path);
    // True when path exists but may not be written: its permission bits
    // forbid it, or another program holds it (platform::write_denied).
    virtual bool write_denied(const std::filesystem::path& path);
    // Wall-clock seconds since the epoch.
    virtual double now() noexcept;

    // A number for a temporary name beside a file being replaced, new at
    // every call on this environment.
    unsigned next_temp_serial() noexcept { return temp_serial_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<unsigned> temp_serial_{0};
};

// Owns a descriptor that env opened for path, and closes it through env when
// dropped; an error of that close is not reported (the caller that wants it
// closes the descriptor itself: env.close(guard.release(), path)).
class fd_guard {
public:
    fd_guard(file_env& env, int fd, std::filesystem::path path) noexcept
        : env_(env), fd_(fd), path_(std::move(path)) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() { reset(); }
    int get() const noexcept { return fd_; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor now.
    void reset() noexcept;

private:
    file_env& env_;
    int fd_;
    std::filesystem::path path_;
};

// Creates dir and its missing parents below root, which must exist already:
// a root that vanished (an unmounted share, a removed disk) is not made anew
// on the local disk, where it would fill the wrong drive; that fails with
// "no such file or directory" for root.
void create_folders_under(file_env& env, const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace tsn
