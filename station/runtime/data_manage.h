// Data management: keeps the primary data tree tidy and mirrors it into the
// application folder.
//
// Uploads are stored one folder per node tag ("tag folder") in a source
// root. A run walks the registered nodes' tag folders and, per folder:
// deletes the files that are not of the station's file kind, keeps the
// newest data_gen files of the kind (file names are time stamps, so name
// order is age order), and, when mirroring is on, makes the mirror folder
// hold exactly the kept files (same content, permission bits and times).
// A file whose name is a time stamp more than FUTURE_LIMIT after the run's
// time is no generation: it is kept, never pushes a genuine file out, and is
// reported once per run and folder. Uploads dated so far ahead are stored
// apart (device/upload_store.h), so such a file comes from before that check
// or from another program.
//
// Data management gives way to uploads: before every step that touches
// files it waits while a node's mark in UDP_TCP_STAT holds it (from the
// node's time request to the end of its upload; core/state.h says how long
// a mark can hold), with D_DIR_BUSY clear so the waiting upload workers may
// write. While it works on the tree it holds D_DIR_BUSY. A stop request
// (STOP_DATA_MAN) ends a run at its next check.
//
// Threads: data_manage is the body of a thread of its own, started by the
// listener; one run at a time (a second run that finds D_DIR_BUSY set only
// reports the double start). It shares nothing with other threads but the
// flags and tables of the station object and the configuration object, which it
// takes once at the start of a run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/station.h"

namespace tsn {

// One pass over a tree: the file kind (extension without the dot) and the
// sub-folder of both roots it works in, if any.
struct dm_pass {
    std::string ext;
    std::optional<std::string> sub_folder;

    bool operator==(const dm_pass&) const = default;
};

// The passes of an effective file type, in order: "csv" and "summary_csv"
// manage the CSV files; "tsn" the container files; "summary_csv+tsn" the CSV
// files, then the container files under PLUS_TSN_DIR. Throws
// std::invalid_argument for any other type.
std::vector<dm_pass> dm_passes(std::string_view file_type);

// Thread body: runs the passes of file_type over src_root (DATA_DIR, or
// APP_ROOT when only the application folder is kept) and mirror_root
// (APP_ROOT). data_gen is the number of files of the kind kept per tag
// folder (0: no limit); copy turns mirroring on. A failure escaping a pass
// goes to my_raise (which stops the station); the next pass still starts.
void data_manage(station& stn, const std::filesystem::path& src_root, const std::filesystem::path& mirror_root,
                 long long data_gen, std::string_view file_type, bool copy);

// True when stem, the name of a data file before its extension, is a local
// time stamp "%Y%m%d%H%M%S" (14 digits naming a day of the calendar and a
// time of day) that lies more than FUTURE_LIMIT after now. Stamps are
// compared as local wall-clock texts: next to a change of daylight saving
// the bound may be off by that hour, well inside the day's margin.
bool name_dated_ahead(std::string_view stem, double now);

// A time request proves nothing, so the marks of nodes that have not
// connected (proven their key) hold one run for at most this long in total,
// over all its pause points: the time paused while no connected node held
// it. After that only connected nodes hold the run. Without this bound,
// requests under many registered IDs, each holding for its connect wait,
// could keep a run from ever ending.
inline constexpr double UNCONNECTED_RUN_WAIT = 60.0;

// What one run has waited for so far; one per run, passed to each of its
// pause points.
struct dm_run_waits {
    double unconnected = 0.0;  // seconds paused while only unconnected marks held the run
};

// The pause point before every step that touches files: drops the marks
// older than MARK_STALE, then waits (with D_DIR_BUSY clear) while a mark
// holds the run: a connected node, or one within its connect wait as long as
// run.unconnected is below UNCONNECTED_RUN_WAIT; adds to run.unconnected the
// time paused while only unconnected marks held it. Returns at once with
// D_DIR_BUSY set when a stop is requested. Returns with D_DIR_BUSY set.
void chk_tcp_threads(station& stn, dm_run_waits& run);

}  // namespace tsn
