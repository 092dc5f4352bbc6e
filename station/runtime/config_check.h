// The configuration check (tsn_base --check-config): builds the station's
// whole configuration from the files under the station root exactly as a
// start would, with every write kept in memory, and prints what it found:
// the findings of the error lists (key files, tags.conf, keys against tags,
// schedule.conf) and of the parameter files and the rest of the root, each
// with the file and line it is about and what to do, and whether the station
// would start. Nothing is written and no
// folder is made.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tsn {

class station;
struct load_findings;

// Checks the station root tsrn_root (relative paths against the working
// directory, as the station takes them) with messages in lang (else the
// root's choice). The report goes to out; returns 0 when the station would
// start, 1 when it would not. Strict: 1 also when it would start with any
// finding: of the error lists (a key file, tags.conf line, key-against-tag
// entry or schedule line it rejects) or of the load alone (a parameter line
// with a warning or extra items, bytes that are not UTF-8, a key file it
// cannot read or that repeats another, a tag that cannot name a folder, an
// application folder it would create), each of which leaves the station other
// than the operator wrote it.
int check_config(const std::filesystem::path& tsrn_root, const std::optional<std::string>& lang, std::ostream& out,
                 bool strict = false);

// The summary of a load's findings (config/config_findings.h) on the
// console, in the error style: at start-up after the start message and after
// every reload, the completed and the failed alike, so that a finding shows
// the same whichever load made it. Nothing for a load without findings.
// Main thread.
void show_findings(station& stn, const load_findings& found);

}  // namespace tsn
