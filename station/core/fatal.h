// The fatal-error routine and the control-file check.
//
// my_raise is where a failure that escapes an upload worker, the UDP service
// or a data management pass ends up: it shows and logs the failure with the
// thread's name and stops the station in order. It returns to its caller,
// which then ends its thread.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tsn {

// The kind and text of a failure, as "kind('text')".
std::string error_repr(const std::exception& e);
std::string error_repr(const std::exception_ptr& e);

// Reports the failure (console and event log) with the calling thread's name
// and where it was caught, waits 2 s, stops the station, waits 2 s more.
void my_raise(const std::exception_ptr& e, std::string_view where);

// Waits between the steps of my_raise; tests shorten it.
inline double MY_RAISE_WAIT = 2.0;

// Consumes a control file: true when it existed and was removed; false when
// it does not exist or ten removals failed (0.1 s apart).
bool chk_ctrlfile(const std::filesystem::path& path);
bool chk_reboot();
bool chk_reload();

}  // namespace tsn
