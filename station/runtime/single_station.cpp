/*
 * Keeps a second process off a station root and records the running one's process id.
 * lock_station_root makes the private folder, opens the lock file and returns the descriptor that
 * carries the lock. pid_files gives the two paths that write_pid_files_and_params fills, and
 * remove_own_pid_file deletes a file only when its text is this process's id.
 */
#include "runtime/single_station.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/file_env.h"
#include "common/file_error.h"
#include "common/text.h"
#include "common/text_file.h"
#include "config/app_params.h"
#include "config/conf_parser.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

fs::path station_lock_path(const fs::path& tsrn_root) { return tsrn_root / PRIV_DIR / "lock"; }

int lock_station_root(file_env& env, const fs::path& tsrn_root) {
    const fs::path path = station_lock_path(tsrn_root);
    env.create_folders(path.parent_path());
    // Until release the guard owns the descriptor, so the -1 return and the throw leave none open.
    fd_guard fd(env, env.open(path, open_as::keep, platform::SHARED_FILE_PERMS), path);
    const int err = platform::lock_exclusive(fd.get());
    if (err == EWOULDBLOCK) return -1;
    if (err != 0) throw_file_error("cannot lock", path, err);
    // Closing the descriptor would drop the lock, so ownership passes to the caller.
    return fd.release();
}

std::optional<std::string> no_station_root(file_env& env, const fs::path& tsrn_root) {
    const auto root = env.stat(tsrn_root);
    if (root && root->type == fs::file_type::directory) return std::nullopt;
    // The error_code overload reports a failure in ec instead of throwing, so the message is still
    // built.
    std::error_code ec;
    return "No station root: " + platform::path_text(fs::absolute(tsrn_root, ec)) + " is not a folder";
}

std::vector<fs::path> pid_files(const fs::path& tsrn_root, const key_tag_sched& c) {
    return {tsrn_root / PRIV_DIR / "pid", c.aprt().app_root_path() / "pid"};
}

void write_pid_files_and_params(file_env& env, const fs::path& tsrn_root, const key_tag_sched& c) {
    guarded(c.aprt().get_verbose(), [&] {
        const std::string pid = std::to_string(platform::process_id()) + "\n";
        for (const fs::path& file : pid_files(tsrn_root, c)) write_text_file(env, file, pid);
        c.param_report(c.rpt_params());
    });
}

bool remove_own_pid_file(file_env& env, const fs::path& path) noexcept {
    try {
        const std::string text = read_file_bytes(env, path);
        if (trim(text) != std::to_string(platform::process_id())) return false;
        if (!env.stat(path)) return false;
        env.remove(path);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tsn
