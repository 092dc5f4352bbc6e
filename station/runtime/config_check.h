// The configuration check (tsn_base --check-config): builds the station's
// whole configuration from the files under the station root exactly as a
// start would, with every write kept in memory, and prints what it found:
// the findings of the error lists (key files, tags.conf, keys against tags,
// schedule.conf) with the file and line they are about, the parameter
// warnings, and whether the station would start. Nothing is written and no
// folder is made.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tsn {

// Checks the station root tsrn_root (relative paths against the working
// directory, as the station takes them) with messages in lang (else the
// root's choice). The report goes to out; returns 0 when the station would
// start, 1 when it would not. Strict: 1 also when it would start with
// findings of the error lists (a key file, tags.conf line, key-against-tag
// entry or schedule line it rejects), each of which leaves a node other than
// the operator wrote it.
int check_config(const std::filesystem::path& tsrn_root, const std::optional<std::string>& lang, std::ostream& out,
                 bool strict = false);

}  // namespace tsn
