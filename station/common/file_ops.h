// File operations built on a file environment (common/file_env.h): a file
// replaced through a temporary name beside it, a file copied whole with its
// permission bits and times, and the refusal to replace a file that may not
// be written. Every call they make goes through the environment, so a test
// double sees all of it.
//
// Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/file_env.h"
#include "common/file_error.h"

namespace tsn {

// Throws permission_denied ("cannot write") when path exists but may not be
// written (another program holds it, or its mode forbids writing), as
// writing it in place would; a file replaced through a temporary name would
// otherwise slip past that.
void refuse_unwritable(file_env& env, const std::filesystem::path& path);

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
void write_copy(file_env& env, const std::filesystem::path& dst, std::string_view bytes, const file_info& like,
                bool flush);

}  // namespace tsn
