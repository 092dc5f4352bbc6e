// The fatal-error routine and the control-file check.
//
// my_raise is where a failure that escapes an upload worker, the UDP service,
// the console spooler, the event-log thread or a data management pass ends
// up, from the catch at the top of that thread: it shows and logs the
// failure with the thread's name and stops the station in order. It returns
// to its caller, which then ends its thread. It only queues its lines
// (core/outbox.h): it never writes the console or the event log itself.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/station.h"

namespace tsn {

// The kind and text of a failure, as "kind('text')".
std::string error_repr(const std::exception& e);
std::string error_repr(const std::exception_ptr& e);

// Reports the failure (console and event log) with the calling thread's name
// and where it was caught, sets the exit code EXIT_FATAL unless one was
// chosen already, waits MY_RAISE_WAIT (2 s), stops the station, waits as
// long again.
void my_raise(station& stn, const std::exception_ptr& e, std::string_view where);

// Consumes a control file: true when it existed and was removed; false when
// it does not exist or ten removals failed (0.1 s apart).
bool chk_ctrlfile(file_env& env, const std::filesystem::path& path);
bool chk_reboot(file_env& env);
bool chk_reload(file_env& env);

}  // namespace tsn
