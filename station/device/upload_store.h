// What becomes of an upload once its connection has ended: the block is
// checked, decoded into CSV text or container bytes, the battery value is
// judged (low battery, hardware error codes, end of continuous mode), the data
// file is stored in the tag's folder of the data tree and, by setting, in the
// application folder, the node's status is updated, a timing-dump line is
// appended, and the session report and a one-line summary go to the console.
//
// The session (upload_session.h) is filled by the reading side
// (read_socket.h); evaluate_upload finishes it. The helpers below are pure
// (no state, no file) and never throw on values from the node. The time
// texts of the session (ts_w_ms, mk_strts) are not of that kind: they throw
// std::domain_error for a time the calendar cannot show.
//
// Files are written under a temporary name in the target folder
// (atomic_temp_path) and renamed into place when complete; a mirror copy in
// the application folder (common/mirror.h) carries the modification time of
// its source. The container file's layout is in container_file.h. No
// path is ever built from a tag that could leave its folder ("/", "\\", "."
// or ".."), nor from an ID that is not registered.
//
// An upload whose sample time lies more than FUTURE_LIMIT ahead of the
// station's clock is stored apart, in future_dir, with the name and bytes it
// would have had; it neither replaces nor outlives a genuine file, and the
// node's status is left as it was.
//
// Threads: each upload worker evaluates its own session; several may run at
// once. The station's flags and tables are the shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/station.h"
#include "core/stored_uploads.h"
#include "device/upload_session.h"

namespace tsn {

class key_tag_sched;

// ---- Pure helpers --------------------------------------------------------------

// The names of the faulty parts in a negative battery value, joined with
// ","; "unknown" for a code of 0 (and for a value that is not finite).
std::string hw_error_names(double vbat, double ver_nums);

// A CSV data file: byte-order mark, "Ident," line, "Tag," line, the text.
std::string csv_file_text(std::string_view id, std::string_view tag, std::string_view text);

// safe_path_part (whether a tag or ID may name a folder) is common/text.h's.

// How far a sample time may lie ahead of the station's clock and still be
// taken as the node's: one day. A node's clock drifts by seconds between two
// visits and the station sets it again at each one; a wrong time zone or
// daylight-saving mistake at a site stays within hours. A sample time more
// than a day ahead comes from a clock that went wrong or from a forged
// upload, and its file name would sort after every genuine file of the tag,
// so that data management would keep it and delete the real ones.
inline constexpr double FUTURE_LIMIT = 86400.0;

// True when sample_ts lies more than FUTURE_LIMIT after now. A sample time
// that is not a number counts as ahead: nothing vouches for it.
bool sample_time_ahead(double sample_ts, double now) noexcept;

// Where uploads with a sample time ahead are stored: TSRN_ROOT/private/future,
// laid out as the data tree (<tag>/, +plus_tsn/<tag>/). Data management
// neither trims nor mirrors it; the operator moves what is genuine into the
// data tree and deletes the rest.
std::filesystem::path future_dir(const std::filesystem::path& tsrn_root);

// ---- Storing -------------------------------------------------------------------

// Data files are written with write_file_atomic (common/text_file.h): under
// a temporary name in their folder, renamed into place; an existing target
// that may not be written fails with permission_denied.

// Where an evaluation writes.
struct store_env {
    std::filesystem::path data_dir = DATA_DIR();         // primary data tree
    std::filesystem::path tsrn_root = tsrn_root_path();  // the timing dumps go to its dev_dump
    bool timing_dump = false;                            // append a line to the node's timing dump
};
// The station's own: its data tree and root, its timing-dump setting.
inline store_env store_env_of(const station& stn) { return {DATA_DIR(), tsrn_root_path(), stn.CLK_PARAMS.TIMING_DUMP}; }

// Evaluates and stores the upload of a session whose connection has ended,
// with the configuration object cnf: the steps from the completeness check to
// the summary line. Waits while a worker named predecessor is alive before
// decoding and while D_DIR_BUSY is set before writing; sets FILE_SAVED
// after a store. Once STOP_DECODE is set (the stop's budget is spent), a
// whole block not yet stored is not converted further nor waited with: it
// is kept in the pending folder for the next start (kept_uploads.h), and
// the node's status is updated as for a stored upload. A data file is never
// written from a conversion the stop cut short.
// Does not touch UDP_TCP_STAT nor LAST_TCP_END (the worker's end does).
// Throws on failures that are no fault of the node (a file error other than
// an access denial, the status update, the filter library).
void evaluate_upload(upload_session& s, const key_tag_sched& cnf, const std::string& predecessor,
                     const store_env& env = {});

// The stored upload a container data file (FILE_TYPE tsn, in a tag's
// folder) holds, as the upload handed it to the history: the node ID of the
// container's head (cut to its 10 bytes), the summary block the block's
// summary values make, the file type "tsn", no session. head: the file's
// first bytes; none when they are fewer than the container's head and the
// block's summary values.
std::optional<stored_upload> stored_container(std::span<const std::uint8_t> head, std::string_view tag,
                                              std::string_view file_name);

struct kept_upload;
// Stores an upload kept at a stop as it would have been stored then (data
// file, copy, container beside it) with the configuration cnf, reporting as
// an upload does, without touching the node's status. True when its data
// file was written. Throws as evaluate_upload does.
bool store_kept_upload(station& stn, const key_tag_sched& cnf, const store_env& env, const kept_upload& k);

}  // namespace tsn
