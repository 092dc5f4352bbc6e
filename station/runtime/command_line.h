// The station program's command line:
//   tsn_base [LANG]            run the station, messages in LANG
//   tsn_base --check-config    check the configuration, write nothing
//   tsn_base --rebuild-history add to the upload history what the data
//                              files hold and it lacks, then exit
//   tsn_base node add | list | retire | export-key ...   manage the nodes
//                              (runtime/node_admin.h)
//   tsn_base --help | --version
// An argument that starts with "-" is an option, never a language code. A
// language code the catalogues do not know is warned about on err and the
// messages are the default (English) ones, as the station chooses them.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "runtime/node_admin.h"

namespace tsn {

struct station_options {
    std::optional<std::string> lang;  // the language given, else the station root's choice
    bool check_config = false;
    bool strict = false;  // with check_config: any finding fails the check
    bool rebuild_history = false;
};

// What the command line asks for: options to run with, a node command, or
// an exit code when it was answered already (help and version: 0, printed
// to out) or refused (2, the reason and the usage printed to err).
struct command_line {
    std::optional<station_options> run;
    std::optional<node_command> node;
    int exit_code = 0;
};

// The language codes the message catalogues know, "default" first.
std::vector<std::string> known_lang_codes();

command_line parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tsn
