// The one kind of file error the station throws: a
// std::filesystem::filesystem_error for a path, carrying the errno of the
// failing call in the generic category, so that "access denied" is one test
// (e.code() == std::errc::permission_denied) on every platform.
//
// Any thread.
#pragma once

#include <filesystem>

namespace tsn {

// Throws std::filesystem::filesystem_error for path with errno err (generic category).
[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err);

}  // namespace tsn
