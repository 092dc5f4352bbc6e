// Faults of the station's own files that come from outside the station.
//
// The event log, the console log, the reports, the stored status, the mirror
// copies in the application folder, the timing dumps and the data files can
// fail to be written for reasons the station cannot help: a network share
// drops, a disk fills, an I/O error, no free descriptor for a moment. Such a
// failure (a std::system_error, std::filesystem::filesystem_error included)
// is reported and the station goes on; the next write tries again. Only
// programming errors still stop the station.
//
// The operator gets one "!!" console line when a kind of file starts failing
// and one "##" line when it is written again, not one per write: a share that
// stays away for an hour must not flood the console. Both lines also go to
// the event log, except for the event log's own faults.
//
// Threads: any; the table of failing kinds has a lock of its own, never held
// while a line is queued.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/text_file.h"
#include "core/station.h"

namespace tsn {

// The kinds of files, as the operator reads them in the fault lines.
inline constexpr std::string_view EVENT_LOG_FILE = "Event log";
inline constexpr std::string_view CONSOLE_LOG_FILE = "Console log";
inline constexpr std::string_view STATUS_REPORT_FILE = "Status report";
inline constexpr std::string_view STORED_STATUS_FILE = "Stored status";
inline constexpr std::string_view MIRROR_FILE = "Copy in the application folder";
inline constexpr std::string_view DATA_FILE = "Data file";
inline constexpr std::string_view TIMING_DUMP_FILE = "Timing dump";
inline constexpr std::string_view DATA_MANAGEMENT = "Data management";
inline constexpr std::string_view REPORT_FILE = "Report";

// True for a failure of the environment (a system or file-system error),
// which the station survives; false for a programming error.
bool is_environment_failure(const std::exception& e) noexcept;

// Notes that writing a file of this kind failed with e. The first failure of
// a kind (since it last worked) shows "!! <time> <kind>: <error>; the station
// goes on and tries again".
void file_fault(station& stn, std::string_view kind, const std::exception& e);
// The same with the error's text.
void file_fault(station& stn, std::string_view kind, std::string_view what);

// Notes that a file of this kind was written. When the kind was failing,
// shows "## <time> <kind>: works again".
void file_ok(station& stn, std::string_view kind);

// True while the kind is failing.
bool file_failing(station& stn, std::string_view kind);

// Runs fn: an environment failure is noted under kind and survived (false);
// any other failure passes on. A success is noted too (true). With
// quiet_denial an access denial (another program holds the file, or its mode
// forbids writing) is passed over without a word (false), as the station
// does for its logs and reports unless VERBOSE is set.
template <class Fn>
bool survive_file_fault(station& stn, std::string_view kind, Fn&& fn, bool quiet_denial = false) {
    try {
        fn();
    } catch (const std::exception& e) {
        if (quiet_denial && is_access_denied(e)) return false;
        if (!is_environment_failure(e)) throw;
        file_fault(stn, kind, e);
        return false;
    }
    file_ok(stn, kind);
    return true;
}

}  // namespace tsn
