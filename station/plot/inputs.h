// Which data files to draw: the files named on the command line and the
// ".csv" files of the folders named there, of which the newest `last` are
// taken.
//
// Age is the sample time the station puts in every data file's name
// ("%Y%m%d%H%M%S.csv", local time), the order the station's own data
// management keeps generations by. Modification times are not used: a copy
// of a data tree (an archive, a download, a copy without -p) gives every
// file the time of the copy. A file whose name is not a sample time (one
// renamed by hand) is dated by the "FileName," line of its header, which
// carries the same time; a file with neither counts as oldest.
//
// Pure apart from reading folders and file headers; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn {
class file_env;
}

namespace tsn::plot {

struct input_file {
    std::filesystem::path path;
    std::optional<std::string> stamp;  // "%Y%m%d%H%M%S" sample time, when known
};

struct input_selection {
    std::vector<input_file> files;    // oldest first
    std::vector<std::string> errors;  // folders that could not be listed or hold no data file
    std::size_t dropped = 0;          // older files left out by `last`
};

// Expands folders (their regular ".csv" files, not the station's temporary
// ".<name>.tmp-..." files, not sub-folders), dates every file and keeps the
// newest `last` of them all, oldest first. A name given that is not a folder
// is taken as a file as it is; reading it later says whether it is one.
input_selection select_inputs(const std::vector<std::string>& names, std::size_t last);
// The same through env (the form above reads the real file system).
input_selection select_inputs(file_env& env, const std::vector<std::string>& names, std::size_t last);

}  // namespace tsn::plot
