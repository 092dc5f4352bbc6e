// What becomes of an upload once its connection has ended: the block is
// checked, decoded into CSV text or container bytes, the battery value is
// judged (low battery, hardware error codes, end of continuous mode), the data
// file is stored in the tag's folder of the data tree and, by setting, in the
// application folder, the node's status is updated, a timing-dump line is
// appended, and the session report and a one-line summary go to the console.
//
// upload_session is the state of one upload worker's session; the reading
// side (read_socket) fills it, evaluate_upload finishes it. The helpers above
// evaluate_upload are pure and never throw on values from the node.
//
// Files are written under a temporary name in the target folder
// (atomic_temp_path) and renamed into place when complete; a mirror copy in
// the application folder carries the modification time of its source. No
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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/sched_parser.h"
#include "core/station.h"
#include "device/peer_address.h"
#include "device/wake_sched.h"
#include "measure/saver.h"
#include "proto/rtc_mem.h"
#include "proto/upload_proto.h"

namespace tsn {

class key_tag_sched;

inline constexpr std::size_t CONTAINER_ID_SIZE = 10;
inline constexpr std::size_t CONTAINER_NAME_SIZE = 54;
inline constexpr std::size_t CONTAINER_SIZE = CONTAINER_ID_SIZE + CONTAINER_NAME_SIZE + UPLOAD_BLOCK_SIZE;  // 128512

// The state of one upload session.
// The wake step's values (wake_values) are written by the session reader
// once the record is accepted; the evaluation reads them.
struct upload_session : wake_values {
    station& stn;              // the station the worker serves
    std::string th_start;      // ts_w_ms at the start, for the verbose report
    saver data_obje;           // decoder of this upload's block
    double local_ts = 0;       // session start
    bool save_all = false;     // parameter save_all at session start
    bool data_ok = false;      // the block is complete and accepted
    std::optional<rtc_mem_decode> rtc_mem;  // the accepted record
    measure_buffer data;       // data_len and all_data
    std::string str_lts{"n/a"};
    std::string str_sts{"n/a"};
    std::string msg;           // the session report
    std::string tagname{"None"};
    std::string ca_id{"unknown"};
    bool id_known = false;     // ca_id is a registered node's ID
    bool id_rejected = false;  // a control message named an ID that is not registered
    peer_address peer;         // the node's address, from the listener's accept
    std::string ip;            // peer.host
    double sess_time_sec = 0;
    double vbat = 0.0;
    bool time_diff_sent = false;
    // The station stopped before the upload could be stored: its block went
    // to the pending folder, to be stored at the next start (kept_uploads.h).
    bool kept = false;
    // An upload kept at a stop, stored at start-up: the node's status was
    // updated when it arrived and is left alone.
    bool recovered = false;

    // A session of stn with the node at peer that starts now.
    upload_session(station& stn, peer_address peer, bool save_all_param, double t);

    // One event-log line: tagname(ca_id): text.
    void local_log(std::string_view text) const;
    // Appends a warning line to the report: "!!", bell, blank, text.
    void warn(std::string_view text);
};

// ---- Pure helpers --------------------------------------------------------------

// The current-time text of the verbose report: "%H:%M:%S." and the
// milliseconds rounded, at least three digits; 1000 stays 1000.
std::string ts_w_ms(double t);
// A sample time stamp: "%Y-%m-%d %H:%M:%S." and the milliseconds rounded;
// 1000 becomes 000 with the seconds advanced.
std::string mk_strts(double t);

// The names of the faulty parts in a negative battery value, joined with
// ","; "unknown" for a code of 0 (and for a value that is not finite).
std::string hw_error_names(double vbat, double ver_nums);

// The container name of a data file name: the text after the last "."
// replaced by "tsn".
std::string container_name(std::string_view file_name);

// A container file: ID (cut to 10 bytes at a character boundary) and name
// (cut to 54 bytes), each filled up with NUL, then the block as received.
std::vector<std::uint8_t> container_bytes(std::string_view id, std::string_view name,
                                          std::span<const std::uint8_t> block);

// A CSV data file: byte-order mark, "Ident," line, "Tag," line, the text.
std::string csv_file_text(std::string_view id, std::string_view tag, std::string_view text);

// True when name may be one component of a path: not empty, not "." or "..",
// without "/", "\\" or NUL.
bool safe_path_part(std::string_view name) noexcept;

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

// Data management's copy of src to dst: made only when dst is missing or
// differs from src in size or in modification time by more than 5 ms (file
// systems keep times at different resolutions); an existing dst is replaced
// whatever its mode. It is written the way a data file is (through the file
// environment, under a temporary name, renamed into place) and keeps src's
// permission bits and modification time. True when it copied; a copy is
// announced on the console of announce when its VERBOSE is set. File errors
// are std::filesystem::filesystem_error.
bool mirror_file(file_env& env, const std::filesystem::path& src, const std::filesystem::path& dst,
                 station* announce = nullptr);

// An upload's copy of the data file src just stored, whose bytes are bytes:
// written from them (src is not read back) with src's permission bits and
// times. An existing dst that may not be written fails with
// permission_denied, as for a data file. Only src was flushed to disk,
// where a torn copy cannot show whole-sized after a crash (see the
// definition); elsewhere the copy is flushed too.
void mirror_upload(file_env& env, const std::filesystem::path& src, std::string_view bytes,
                   const std::filesystem::path& dst);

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

struct kept_upload;
// Stores an upload kept at a stop as it would have been stored then (data
// file, copy, container beside it) with the configuration cnf, reporting as
// an upload does, without touching the node's status. True when its data
// file was written. Throws as evaluate_upload does.
bool store_kept_upload(station& stn, const key_tag_sched& cnf, const store_env& env, const kept_upload& k);

}  // namespace tsn
