/*
 * Walks a list of folders, deletes the regular files whose names match the atomic-write pattern,
 * and counts them. station_temp_roots supplies the folders; remove_atomic_temps runs one sweep
 * object over them, so the count adds up across roots. File system errors go to the report
 * callback and the walk continues, while other exceptions reach the caller.
 */
#include "runtime/leftovers.h"

#include <system_error>
#include <vector>

#include "common/file_env.h"
#include "common/text_file.h"
#include "config/app_params.h"
#include "core/state.h"
#include "device/upload_store.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

struct sweep {
    file_env& env;
    const std::function<void(const std::string&)>& report;
    std::size_t removed = 0;

    void failed(const char* what, const fs::path& p, const std::error_code& ec) const {
        report(std::string(what) + " " + platform::path_text(p) + ": " + ec.message());
    }

    // Only the outermost call passes is_root as true: a missing root is passed over silently, but
    // a sub-folder that vanishes after its parent was listed is reported.
    void folder(const fs::path& dir, bool recursive, bool is_root) {
        std::vector<folder_entry> entries;
        try {
            entries = env.list(dir);
        } catch (const fs::filesystem_error& e) {
            // A root the station has not made yet holds nothing to sweep.
            if (!(is_root && e.code() == std::errc::no_such_file_or_directory)) failed("Cannot list", dir, e.code());
            return;
        }
        std::vector<fs::path> sub;
        for (const auto& e : entries) {
            const fs::path& p = e.path;
            if (e.type == fs::file_type::directory) {
                if (recursive) sub.push_back(p);
            } else if (e.type == fs::file_type::regular && is_atomic_temp_name(e.name)) {
                try {
                    env.remove(p);
                    // Reached only when remove did not throw, so a file that stays is not counted.
                    ++removed;
                } catch (const fs::filesystem_error& ex) {
                    failed("Cannot remove", p, ex.code());
                }
            }
        }
        for (const auto& d : sub) folder(d, true, false);
    }
};

}  // namespace

std::vector<temp_sweep_root> station_temp_roots(const fs::path& tsrn_root, const fs::path& app_root) {
    // PRIV_DIR is swept without its sub-folders, so future_dir needs an entry of its own.
    std::vector<temp_sweep_root> roots{
        {tsrn_root / "data", true},
        {tsrn_root / PRIV_DIR, false},
        {future_dir(tsrn_root), true},
        {tsrn_root / TDUMP_DIR, true},
    };
    if (!app_root.empty()) roots.push_back({app_root, true});
    return roots;
}

std::size_t remove_atomic_temps(file_env& env, const std::vector<temp_sweep_root>& roots,
                                const std::function<void(const std::string&)>& report) {
    sweep s{env, report};
    for (const auto& r : roots) s.folder(r.dir, r.recursive, true);
    return s.removed;
}

}  // namespace tsn
