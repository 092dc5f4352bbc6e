// What an interrupted station leaves behind: the temporary files of its
// atomic writes (".<name>.tmp-<pid>-<n>", see common/text_file.h). A write
// removes its temporary file when it fails, but a station killed or crashed
// in the middle of one leaves it; start-up sweeps them away before the
// listener starts.
//
// Only names of exactly that shape are removed (is_atomic_temp_name), and
// only regular files. Symbolic links inside the swept folders are never
// followed (a link to a folder elsewhere is not descended into); the folders
// given as roots are the station's own and are taken as they are named.
//
// Threads: main thread, at start-up, before other threads write files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tsn {

class file_env;

struct temp_sweep_root {
    std::filesystem::path dir;
    bool recursive = false;  // also every sub-folder, at any depth
};

// The folders the station's own atomic writes go to: the data tree
// (TSRN_ROOT/data with +plus_tsn, recursively), TSRN_ROOT/private, the
// uploads dated ahead in TSRN_ROOT/private/future (recursively),
// TSRN_ROOT/dev_dump (recursively) and the application folder (recursively,
// when there is one).
std::vector<temp_sweep_root> station_temp_roots(const std::filesystem::path& tsrn_root,
                                                const std::filesystem::path& app_root);

// Removes the temporary files under the roots. A root that does not exist is
// passed over; a folder that cannot be listed or a file that cannot be
// removed is told to report (one line each) and the sweep goes on. Returns
// how many files were removed.
std::size_t remove_atomic_temps(file_env& env, const std::vector<temp_sweep_root>& roots,
                                const std::function<void(const std::string&)>& report);

}  // namespace tsn
