// Small pieces of file handling shared by every module that writes files
// itself: a descriptor that closes itself, file errors with their errno, and
// the temporary name beside a target that a file is written under before it
// is renamed into place. The system calls behind them are the platform's
// (platform/files.h).
//
// Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace tsn {

class file_env;

// Throws std::filesystem::filesystem_error for path with errno err (generic category).
[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err);

// Throws permission_denied ("cannot write") when path exists but may not be
// written (another program holds it, or its mode forbids writing), as
// writing it in place would; a file replaced through a temporary name would
// otherwise slip past that.
void refuse_unwritable(const std::filesystem::path& path);

// Owns the descriptor of an open file (file_env::open; on POSIX any
// descriptor) and closes it when dropped.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) noexcept : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() { reset(); }
    int get() const noexcept { return fd_; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_;
};

// Replaces target with a file of the given permission bits that fill(fd, temp) writes:
// fill writes to a temporary file in target's folder, which is flushed to
// disk (unless flush is false) and renamed over target only once complete,
// so a reader never sees half a file. On failure the temporary file is
// removed and the error thrown.
void replace_via_temp(file_env& env, const std::filesystem::path& target, std::filesystem::perms perms,
                      const std::function<void(int fd, const std::filesystem::path& temp)>& fill,
                      bool flush = true);

// Copies src to dst with its content, permission bits and access and
// modification times (to the nanosecond). The bytes go to a temporary file in
// dst's folder, flushed to disk, which replaces dst only once complete, so a
// reader never sees half a file and the next comparison finds the two equal.
// On failure the temporary file is removed and the error thrown.
void copy_file_whole(file_env& env, const std::filesystem::path& src, const std::filesystem::path& dst);

// Writes dst as a copy of a file whose content is bytes and whose status is
// like (its permission bits, access and modification times), the way
// copy_file_whole writes it, without reading the file again; the temporary
// file is flushed to disk before the rename only when flush is true.
void write_copy(file_env& env, const std::filesystem::path& dst, std::string_view bytes,
                const platform::file_status& like, bool flush);

}  // namespace tsn
