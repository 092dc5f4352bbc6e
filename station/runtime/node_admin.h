// Node management from the command line (tsn_base node add | list | retire |
// export-key): registers a node (its key file in connection_keys, its line
// in tags.conf, optionally its own line in schedule.conf), lists the nodes
// with what the station knows of them, retires one, and writes a node's key
// for provisioning it.
//
// Every change is checked before anything is written: the ID, tag, key and
// schedule line with the loader's own checks (parse_key_file,
// parse_tags_line, the schedule compiler, safe_path_part for the data
// folder), then the whole configuration is built over the edited tree in a
// dry_run_env and must register the node (or, for a retirement, no longer
// register it) with no finding the tree did not have before. Only then are
// the files written, each replaced whole through a temporary file, the rest
// of tags.conf and schedule.conf kept byte for byte. A running station is
// asked to reload (the control file TSRN_ROOT/reload); without one the change
// counts from the next start.
//
// A key is never shown: export-key writes it only to the file named with
// --out (mode 0600) or, when asked with --stdout, to standard output.
//
// Exit codes: 0 done, 1 refused (the reason in plain words on the error
// output) or a file error; the command line itself is checked by
// runtime/command_line (2).
//
// Threads: main thread only; one command at a time per station root.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tsn {

class file_env;

// Where a new node's key comes from.
enum class node_key_source { file, hex, generate };

struct node_add_request {
    std::string id;
    std::string tag;
    node_key_source source = node_key_source::generate;
    std::string key_arg;                  // the key file's path (file) or the 128 hex digits (hex)
    std::optional<std::string> schedule;  // the node's own schedule: the line without its tag
};

struct node_export_request {
    std::string id;
    std::optional<std::filesystem::path> out;  // the file to write, else standard output
    bool force = false;                        // with out: replace a file that is there
    bool hex = false;                          // with out: hex text instead of the 80-byte key file
};

// One sub-command as the command line gave it.
struct node_command {
    enum class action { add, list, retire, export_key } what = action::list;
    std::filesystem::path root;  // the station root
    node_add_request add;
    std::string retire_tag;
    node_export_request export_key;
};

// Runs the command on fs (the real file system in the program): messages
// to out, refusals and errors to err, the exported key (with --stdout) to
// key_out. The exit code.
int run_node_command(file_env& fs, const node_command& cmd, std::ostream& out, std::ostream& err,
                     std::ostream& key_out);

// ---- The checks, on their own -------------------------------------------------

// Why the registry would not take id as a new node's ID, in plain words;
// none when it would. An ID names the key file (up to its first '.') and
// fills the 16-byte ID field of the node's packets.
std::optional<std::string> id_refusal(std::string_view id);

// Why tag cannot be a node's tag: it must survive tags.conf (no ',' or '#',
// no blanks at its ends) and name the node's data folder.
std::optional<std::string> tag_refusal(std::string_view tag);

// The 64 key bytes of 128 hex digits (either case); none for anything else.
std::optional<std::string> key_of_hex(std::string_view hex);

// The 128 lower-case hex digits of a key.
std::string hex_of_key(std::string_view key);

}  // namespace tsn
