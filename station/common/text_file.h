// Whole-file reads and writes with the station's text-file rules, through
// the file environment given (common/file_env.h).
//
// Every failure is a std::filesystem::filesystem_error carrying the errno of
// the failing call in the generic category, so "access denied" is the single
// test e.code() == std::errc::permission_denied.
//
// A file rewritten whole is replaced atomically: the new text goes to a
// temporary file in the same folder (named ".<name>.tmp-<pid>-<n>"), which is
// flushed to disk and renamed over the target, so a crash or a full disk
// leaves either the old or the new file, never a cut one. A target that
// exists but may not be written (another program holds it, or its mode
// forbids writing) fails with permission_denied, as writing it in place would.
//
// Any thread; concurrent writers of one path are the caller's concern.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tsn {

class file_env;

// All bytes of a file.
std::string read_file_bytes(file_env& env, const std::filesystem::path& path);

// A UTF-8 text file as text; undecodable bytes become \xNN. A byte-order
// mark is kept: callers that drop it say so.
std::string read_text_file(file_env& env, const std::filesystem::path& path);

// Replaces path with exactly these bytes (see above).
void write_file_atomic(file_env& env, const std::filesystem::path& path, std::string_view bytes);

// Replaces path with text, after a byte-order mark when bom is set.
void write_text_file(file_env& env, const std::filesystem::path& path, std::string_view text, bool bom = false);

// Appends text to path, creating the file when missing.
void append_text_file(file_env& env, const std::filesystem::path& path, std::string_view text);

// True for a temporary file of write_file_atomic, which folder scans skip.
bool is_atomic_temp_name(std::string_view file_name);

// True when e is a file error of kind "access denied" (errno 13).
bool is_access_denied(const std::exception& e) noexcept;

// Runs fn, a file operation of a configuration load: true when it ran
// through; false when it was denied access and verbose is off, which the
// load tolerates (another program holds the file). Every other error, and a
// denial with verbose on, goes on to the caller.
template <class Fn>
bool guarded(bool verbose, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const std::system_error& e) {
        if (verbose || !is_access_denied(e)) throw;
        return false;
    }
}

}  // namespace tsn
