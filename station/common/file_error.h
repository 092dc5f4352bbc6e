// The one kind of file error the station throws: a
// std::filesystem::filesystem_error for a path, carrying the errno of the
// failing call in the generic category, so that "access denied" is one test
// (e.code() == std::errc::permission_denied) on every platform.
//
// Any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace tsn {

// Throws std::filesystem::filesystem_error for path with errno err (generic category).
[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err);

// A failure in the words an operator reads: a file error as "<what failed>
// <path>: <the system's reason>" ("cannot open TSRN_ROOT/tags.conf: No such
// file or directory"), never the library's "filesystem error:" framing or a
// type name; any other exception its own text; anything else "an unknown
// failure".
std::string failure_text(const std::exception& e);
std::string failure_text(const std::exception_ptr& e);

}  // namespace tsn
