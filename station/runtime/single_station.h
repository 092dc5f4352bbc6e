// One station per station root, and the pid files that name it.
//
// A station holds an exclusive lock on TSRN_ROOT/private/lock (POSIX: an
// advisory flock; Windows: a locked byte of the file) for as long as its
// process lives. A second copy started on the same root
// finds the lock taken and stops before it writes anything. The lock goes
// with the process, however it ends: a station that crashed or was killed
// never keeps the next one from starting.
//
// The pid files (TSRN_ROOT/private/pid and APP_ROOT/pid) are written each
// time the station puts a configuration in force, at start-up and at every
// reload; at an orderly exit the station removes those that still name its
// own process.
//
// Threads: main thread, at start-up and at exit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn {

class file_env;
class key_tag_sched;

// TSRN_ROOT/private/lock.
std::filesystem::path station_lock_path(const std::filesystem::path& tsrn_root);

// Creates TSRN_ROOT/private when missing, opens the lock file (not
// inherited by programs the station starts) and takes the lock without
// waiting. Returns the descriptor that holds the lock: the caller keeps it
// open for the life of the process. Returns -1 when another process (or
// another opening in this one) holds the lock. Throws
// std::filesystem::filesystem_error when the folder or the file cannot be
// made or opened, or the lock fails for another reason.
int lock_station_root(file_env& env, const std::filesystem::path& tsrn_root);

// The line that says there is no station root at tsrn_root (nothing there,
// or no folder): "No station root: <absolute path> is not a folder"; none
// when there is one. A start and the configuration check both ask this
// before anything else, so neither makes a folder for a root that is not.
std::optional<std::string> no_station_root(file_env& env, const std::filesystem::path& tsrn_root);

// The pid files of the station on tsrn_root with configuration c:
// TSRN_ROOT/private/pid, then APP_ROOT/pid.
std::vector<std::filesystem::path> pid_files(const std::filesystem::path& tsrn_root, const key_tag_sched& c);

// The last step of loading c, before it is put in force: this process's id
// and a line feed into each pid file (atomic replacement), then the parameter
// report (c.rpt_params()). With c's verbose off, an access denial ends the
// step quietly and what follows it is not written; any other file error, and
// any with verbose on, is thrown (std::system_error).
void write_pid_files_and_params(file_env& env, const std::filesystem::path& tsrn_root, const key_tag_sched& c);

// Removes the pid file at path when it holds this process's id (its text,
// white space aside, is the id in decimal). True when it was removed; false
// when it is missing, names another process, or cannot be read or removed.
bool remove_own_pid_file(file_env& env, const std::filesystem::path& path) noexcept;

}  // namespace tsn
