// Files and folders as the system keeps them: open, read, write, flush to
// the disk, close, replace by renaming, remove, create folders, list a
// folder, a file's status, its permission bits and times, whether it may be
// written, an exclusive lock that another process cannot take, the process
// id and the limit of open descriptors.
//
// Paths stay std::filesystem::path from end to end; on Windows that is the
// system's own UTF-16, handed to the wide calls of the API, and never passes
// through the ANSI code page. Files are always opened in binary mode and are
// not inherited by programs the station starts.
//
// An open file is an int descriptor (POSIX: the system's; Windows: a C
// runtime descriptor wrapping the system's handle), which only these calls
// use.
//
// Every call reports a failure as an errno value (0: success) in the generic
// category's meaning: ENOENT, EACCES, EISDIR, ENOSPC, EMFILE, EEXIST,
// ENOTEMPTY, EIO. Windows errors are mapped to these (a file another program
// holds, or a locked range, is EACCES; a folder opened as a file is EISDIR;
// anything without a closer meaning is EIO).
//
// Threads: any thread; calls on one descriptor are the caller's to order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::platform {

// The characters of a path as UTF-8 text, for showing it and for comparing
// names with configured text: POSIX: its bytes as they are (which need not
// be UTF-8); Windows: its UTF-16 converted, an unpaired surrogate becoming
// U+FFFD. A path to open stays a path: this text is not for making one.
std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text (a tag, a configured folder): POSIX: the
// bytes as they are; Windows: the text as UTF-16, never through the ANSI
// code page (which a path made from a std::string would take).
std::filesystem::path path_of_text(std::string_view utf8);

// How open_file opens a file.
enum class open_as {
    read,             // an existing file, for reading
    create_new,       // a new file, for writing; EEXIST when one is there
    create_truncate,  // for writing: made when missing, emptied when there
    append,           // for writing at its end: made when missing
    keep,             // for reading and writing: made when missing, its content kept
};

// Permission bits of a new file, read and written by its owner, read by all.
inline constexpr std::filesystem::perms SHARED_FILE_PERMS =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;
// Permission bits of a file only its owner reads and writes.
inline constexpr std::filesystem::perms PRIVATE_FILE_PERMS =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Whether a file that was written, renamed into place and never flushed can,
// after the system crashed or lost power, show its full size with bytes that
// were never written (zeros or old blocks). Linux file systems in their
// default modes (ext4 with ordered data, XFS, Btrfs) set such a file's size
// only as its data reaches the disk: it shows absent, short or empty, never
// whole-sized with wrong bytes. NTFS journals the size apart from the data,
// so Windows may show it whole-sized.
#ifdef _WIN32
inline constexpr bool UNFLUSHED_FILE_MAY_SHOW_FULL_SIZE = true;
#else
inline constexpr bool UNFLUSHED_FILE_MAY_SHOW_FULL_SIZE = false;
#endif

// A file's status (links followed). Windows has no permission bits: a file
// there shows read for everyone, and write for everyone unless it is
// read-only; a folder shows execute too.
struct file_status {
    std::filesystem::file_type type = std::filesystem::file_type::unknown;
    std::uintmax_t size = 0;
    std::filesystem::perms perms = std::filesystem::perms::none;
    timespec atime{};  // last access, seconds and nanoseconds since the epoch
    timespec mtime{};  // last modification
};

// An entry of a folder, with its own type: a symbolic link is a link, not
// what it points to (on Windows so is a junction).
struct folder_entry {
    std::string name;  // the entry's name as UTF-8 text
    std::filesystem::file_type type = std::filesystem::file_type::unknown;
    std::filesystem::path path;  // the folder's path joined with the entry's name as the system gave it
};

// Opens path; perms are the permission bits of a file that is made (Windows:
// read-only when they give no write bit to the owner). Sets fd on success.
int open_file(const std::filesystem::path& path, open_as how, std::filesystem::perms perms, int& fd) noexcept;
// Reads up to buf.size() bytes; got is 0 at the end of the file.
int read_file(int fd, std::span<char> buf, std::size_t& got) noexcept;
// Writes all bytes.
int write_file(int fd, std::string_view bytes) noexcept;
// Flushes the file's data to the disk (fsync; FlushFileBuffers).
int flush_to_disk(int fd) noexcept;
// Closes fd; the descriptor is gone whatever the result (a late write error).
int close_file(int fd) noexcept;

// Renames from to to, replacing to; on Windows the rename is on the disk
// when the call returns, and a read-only file is replaced too, as POSIX
// does when its folder may be written.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// Removes a file or an empty folder; ENOENT when there is none. On Windows a
// read-only file is removed too, as POSIX does when its folder may be written.
int remove_entry(const std::filesystem::path& path) noexcept;
// Creates dir and its missing parents; success when dir is a folder already.
int create_folders(const std::filesystem::path& dir) noexcept;

// The entries of dir (no "." and ".."), in no particular order. An entry
// removed while it is listed is left out; one whose type cannot be read
// fails the listing. failed is the path a failure is about: dir, or the
// entry whose type could not be read.
int list_folder(const std::filesystem::path& dir, std::vector<folder_entry>& entries,
                std::filesystem::path& failed);

// The status of path (ENOENT when it does not exist), or of an open file.
int file_status_of(const std::filesystem::path& path, file_status& st) noexcept;
int file_status_of(int fd, file_status& st) noexcept;
// Sets the permission bits of an open file (Windows: the read-only
// attribute, from the owner's write bit).
int set_file_perms(int fd, std::filesystem::perms perms) noexcept;
// Sets the access and modification times of an open file (Windows: to the
// 100 ns below them; not before the year 1601).
int set_file_times(int fd, const timespec& atime, const timespec& mtime) noexcept;

// True when path exists but this process may not write it: its permission
// bits forbid it (Windows: it is read-only), or, on Windows, another
// program holds it open without sharing it for writing.
bool write_denied(const std::filesystem::path& path) noexcept;

// Takes an exclusive lock on the open file without waiting; the lock goes
// with the descriptor and with the process. EWOULDBLOCK when it is held,
// by another process or through another opening of the same file.
int lock_exclusive(int fd) noexcept;

// The id of this process.
unsigned long process_id() noexcept;

// Raises the number of files this process may hold open as far as the
// system lets it. Returns the limit in force afterwards (unchanged when it
// could not be raised); 0 when it cannot be told.
std::uint64_t raise_open_file_limit() noexcept;

// Opens the null device ("/dev/null", "NUL") for reading, not inherited.
int open_null_device(int& fd) noexcept;

}  // namespace tsn::platform
