/*
 * Turns argv into one of three answers: options to run the station with, a node command, or just
 * an exit code. parse_command_line binds CLI11 options to two local records, and app.parse fills
 * them, running the callback of the chosen node sub-command on the way. Help, version and refusals
 * leave the parser as exceptions and are answered there on out or err. Nothing asked for is
 * carried out here: the caller acts on the returned command_line.
 */
#include "runtime/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>
#include <vector>

#include "common/text.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "core/state.h"

namespace tsn {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

// The node sub-commands; cmd gets what they were given.
void add_node_commands(CLI::App& app, node_command& cmd) {
    // CLI11 keeps references to cmd's fields, and the callbacks hold cmd by reference too, so cmd
    // must stay alive until app.parse is done.
    CLI::App* node = app.add_subcommand("node", "Manage the registered nodes (tsn_base node COMMAND --help).");
    // Exactly one sub-command: a bare "tsn_base node" is a parse error and ends with exit code 2.
    node->require_subcommand(1, 1);
    node->footer("Each change is checked with the station's own rules and a dry load of the whole configuration "
                 "before anything is written; a running station is then asked to reload. Exit codes: 0 done, "
                 "1 refused (the reason on the error output), 2 bad command line.");
    // Each sub-command gets its own --root, written after its name, but all set the same cmd.root.
    // Without the option it keeps the value the caller put there before parsing.
    const auto root_option = [&cmd](CLI::App* sub) {
        sub->add_option("--root", cmd.root, "The station root (default: TSRN_ROOT in the working directory)");
    };

    CLI::App* add = node->add_subcommand("add", "Register a node: its key file, its tags.conf line and, with "
                                                "--schedule, its own schedule.conf line.");
    add->add_option("--id", cmd.add.id, "Node ID (1 to 16 bytes, no '.', ',' or '#')")->required();
    add->add_option("--tag", cmd.add.tag, "Tag: the node's name and the name of its data folder")->required();
    CLI::Option_group* key = add->add_option_group("key", "Where the node's 64-byte key comes from (one of them)");
    key->add_option("--key-file", cmd.add.key_arg,
                    "A file holding the key: an 80-byte key file for this ID, or the 64 key bytes alone");
    key->add_option("--key-hex", cmd.add.key_arg, "The key as 128 hex digits");
    key->add_flag("--generate-key")->description("A new random key (give it to the node with export-key)");
    // Exactly one of the three: none or two is refused while parsing. --key-file and --key-hex
    // share key_arg, so only the source set in the callback tells how to read it.
    key->require_option(1);
    add->add_option("--schedule", cmd.add.schedule,
                    "The node's own schedule: the schedule.conf line without its tag, e.g. \"daily, 06:00, 18:00,\"");
    root_option(add);
    // Runs inside app.parse once the options are read. The group lets through one key option, so
    // exactly one of the tests below holds.
    add->callback([&cmd, add] {
        cmd.what = node_command::action::add;
        if (add->count("--key-file") > 0) cmd.add.source = node_key_source::file;
        if (add->count("--key-hex") > 0) cmd.add.source = node_key_source::hex;
        if (add->count("--generate-key") > 0) cmd.add.source = node_key_source::generate;
    });

    CLI::App* list = node->add_subcommand(
        "list", "One line per node of tags.conf: tag, ID, whether a valid key file is there, the schedule line "
                "that applies, the last stored upload and its battery voltage.");
    root_option(list);
    list->callback([&cmd] { cmd.what = node_command::action::list; });

    CLI::App* retire = node->add_subcommand(
        "retire", "Unregister a node: its tags.conf and schedule.conf lines go, its key file moves to "
                  "TSRN_ROOT/retired_keys (mode 0600); its data stays.");
    retire->add_option("TAG", cmd.retire_tag, "The node's tag")->required();
    root_option(retire);
    retire->callback([&cmd] { cmd.what = node_command::action::retire; });

    CLI::App* exp = node->add_subcommand(
        "export-key", "Write a node's key for provisioning it: to a file of mode 0600 (--out), as the 80-byte key "
                      "file (the ID filled up with NUL bytes to 16 bytes, then the 64-byte key) or with --hex as "
                      "128 hex digits and a line end; or, with --stdout, as 128 hex digits to standard output. "
                      "The key is shown nowhere else.");
    exp->add_option("ID", cmd.export_key.id, "The node ID")->required();
    CLI::Option* out = exp->add_option("--out", cmd.export_key.out, "The file to write (not replaced unless --force)");
    CLI::Option* to_stdout = exp->add_flag("--stdout")->description("Write the key as 128 hex digits to standard output");
    out->excludes(to_stdout);
    exp->add_flag("--force", cmd.export_key.force, "With --out: replace a file that is there")->needs(out);
    exp->add_flag("--hex", cmd.export_key.hex, "With --out: 128 hex digits instead of the key file")->needs(out);
    root_option(exp);
    exp->callback([&cmd, out, to_stdout] {
        // excludes() refuses both targets together but asks for neither, so a command without a
        // target gets this far. ValidationError is a ParseError, so it leaves app.parse like any
        // other bad command line and ends with exit code 2.
        if (out->count() == 0 && to_stdout->count() == 0) {
            throw CLI::ValidationError("export-key", "say where the key goes: --out FILE or --stdout");
        }
        cmd.what = node_command::action::export_key;
    });
}

}  // namespace

std::vector<std::string> known_lang_codes() {
    std::vector<std::string> codes{"default"};
    for (const std::string& c : ml_tsn_base_st().langs()) codes.push_back(c);
    return codes;
}

command_line parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Base station of the wireless vibration-monitoring network: answers the nodes' time requests, "
                 "authenticates their uploads and stores the measurements under TSRN_ROOT in the working directory.",
                 "tsn_base"};
    app.footer("Exit codes: 0 quit; 1 cannot start (the configuration fails, another station runs); "
               "2 bad command line; 70 an internal error stopped the station; 96 terminal gone; 97 user logged off; "
               "98 SIGTERM; 99 reboot control file or interrupt.");
    const std::vector<std::string> codes = known_lang_codes();
    station_options opts;
    std::string lang;
    app.add_option("LANG", lang,
                   "Language of the messages: ja for Japanese, default for English (known codes: " + joined(codes) +
                       "); without it TSRN_ROOT/LANG.conf, else English. An unknown code is warned about and "
                       "English used.")
        ->check([](const std::string& s) {
            // A validator returns an empty string to accept and the error text to refuse. The test
            // matters for "tsn_base -- -x", where "--" makes CLI11 take -x as the positional LANG.
            return s.starts_with("-") ? std::string("a language code does not start with '-'") : std::string();
        });
    CLI::Option* check = app.add_flag(
        "--check-config", opts.check_config,
        "Read the whole configuration, print every finding and exit: 0 when the station would start, 1 when "
        "it would not. Writes and creates nothing.");
    // Without --check-config this is a parse error. It cannot go with --rebuild-history either,
    // because that option excludes --check-config.
    app.add_flag("--strict", opts.strict,
                 "With --check-config: exit 1 when there is any finding, even one the station would start with "
                 "(for a deploy script).")
        ->needs(check);
    app.add_flag("--rebuild-history", opts.rebuild_history,
                 "Add to the upload history (TSRN_ROOT/private/history.sqlite) a row for every data file it lacks, "
                 "with a progress bar, delete the rows older than HISTORY_DAYS, and exit: 0 when done, 1 when the "
                 "configuration or the database fails.")
        ->excludes(check);
    app.set_version_flag("--version", "tsn_base " + std::string(BTS_VERSION));
    node_command node;
    node.root = tsrn_root_path();
    add_node_commands(app, node);

    std::vector<std::string> args;
    // The program name at index 0 is left out: "tsn_base node list" gives {"list", "node"}, and
    // argc 1 gives an empty list.
    for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);  // CLI11 takes them in reverse
    try {
        // CallForHelp and CallForVersion derive from ParseError, so their handlers must stand
        // before the general one; otherwise a request for help would end on err with exit code 2.
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        // app.help() passes on to the sub-command parsed so far, so "node add --help" prints the
        // options of add.
        out << app.help();
        return {std::nullopt, std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return {std::nullopt, std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        err << "tsn_base: " << e.what() << "\n\n" << app.help();
        return {std::nullopt, std::nullopt, 2};
    }
    if (app.got_subcommand("node")) {
        // Both belong to the main program and can stand before "node", so "tsn_base ja node list"
        // parses without error and has to be refused here.
        if (app.count("LANG") > 0 || opts.check_config) {
            err << "tsn_base: a node command takes no language or --check-config\n\n" << app.help();
            return {std::nullopt, std::nullopt, 2};
        }
        return {std::nullopt, node, 0};
    }
    if (app.count("LANG") > 0) {
        // The code is kept as typed; only the comparison below uses lower case, so "JA" matches a
        // known "ja" without a warning. An unknown code is no error: the options are still
        // returned for a run.
        opts.lang = lang;
        const std::string lower = ascii_lower(lang);
        if (std::find(codes.begin(), codes.end(), lower) == codes.end()) {
            err << "tsn_base: unknown language code \"" << printable(lang) << "\" (known: " << joined(codes)
                << "); the messages are in English\n";
        }
    }
    return {opts, std::nullopt, 0};
}

}  // namespace tsn
