/*
 * Turns the command line into an options struct, or into help, version or error text with an exit
 * code. The OPTIONS table says which commands take an option and how its text is checked and
 * stored; add_commands registers the rows with CLI11, which runs their store functions during the
 * parse. Refused values and refused combinations are thrown as the same CLI11 error, so they end
 * in one handler in parse_args. After the parse, chosen_command looks at the words nothing took,
 * and then check_across applies the rules between options, which depend on the command found.
 */
#include "sim_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <vector>

#include <CLI/CLI.hpp>

#ifndef TSN_NODE_SIM_VERSION
#error "TSN_NODE_SIM_VERSION must name the project version"
#endif

namespace tsn::sim {

namespace {

// A value refused; CLI11 puts the option's name before the text. Also a
// check across options, refused like CLI11's own.
[[noreturn]] void refuse(const std::string& why) { throw CLI::ValidationError(why); }

// Both bounds are included. std::from_chars skips no blanks and takes no leading "+", and the
// whole text must be used, so "12x" is refused at the x.
long long to_integer(const std::string& v, long long lo, long long hi) {
    long long x = 0;
    const auto* end = v.data() + v.size();
    const auto [p, ec] = std::from_chars(v.data(), end, x);
    // The range test alone would miss an overflow: for twenty digits of 9 the conversion reads to
    // the end but leaves x at 0, which is in range when lo is 0. Only ec tells.
    if (v.empty() || ec != std::errc{} || p != end || x < lo || x > hi) {
        refuse("expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got '" + v + "'");
    }
    return x;
}

// strtod also takes exponents, hexadecimal and leading blanks, and its decimal point follows the C
// locale.
double to_real(const std::string& v) {
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    // end must reach the full size, which refuses trailing text and a NUL byte inside the value.
    // isfinite refuses "nan", "inf" and numbers too large for a double, such as 1e999.
    if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(x)) refuse("expected a number, got '" + v + "'");
    return x;
}

// For values where 0 makes no sense, such as a timeout; 0.001 passes.
double to_positive(const std::string& v) {
    const double x = to_real(v);
    if (!(x > 0.0)) refuse("expected a number above 0, got '" + v + "'");
    return x;
}

// "-0" passes, since -0.0 is not below 0.0.
double to_non_negative(const std::string& v) {
    const double x = to_real(v);
    if (x < 0.0) refuse("expected a number not below 0, got '" + v + "'");
    return x;
}

// Starts at 1 because port 0 asks the system to pick a port instead of naming one.
int to_port(const std::string& v) { return static_cast<int>(to_integer(v, 1, 65535)); }

// long long holds the whole range up to 4294967295, so the cast loses nothing, and "-1" is refused
// instead of wrapping around.
std::uint32_t to_u32(const std::string& v) {
    return static_cast<std::uint32_t>(to_integer(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// A node ID: 1 to 16 bytes, no NUL, no "." (the key file name ends the ID at
// its first "."), no "," or "#" (the node list's separators), no blanks at the ends.
std::string check_id(const std::string& id) {
    if (id.empty() || id.size() > 16) refuse("an ID has 1 to 16 bytes, got '" + id + "'");
    for (const char c : id) {
        // Slashes are refused because the ID becomes a file name under connection_keys. Blanks and
        // control characters are refused anywhere in the ID. The cast matters where char is
        // signed: a UTF-8 byte such as 0xC3 would be negative there and be refused as a control
        // character.
        if (c == '\0' || c == '.' || c == ',' || c == '#' || c == '/' || c == '\\' ||
            static_cast<unsigned char>(c) <= ' ') {
            refuse("character not allowed in an ID: '" + id + "'");
        }
    }
    return id;
}

// "INDEX=VALUE" of --block-set, "NAME=VALUE" of --set: the text before the
// first "=" and the number after it.
std::pair<std::string, double> name_value(const std::string& v, const char* form) {
    // Cuts at the first "=", so "a=b=1" gives the name "a" and the text "b=1", which to_real then
    // refuses. An empty name gets through; callers deal with it.
    const auto eq = v.find('=');
    if (eq == std::string::npos) refuse(std::string("expected ") + form + ", got '" + v + "'");
    try {
        return {v.substr(0, eq), to_real(v.substr(eq + 1))};
    } catch (const CLI::ValidationError& e) {
        // Thrown again with a prefix, so that the message tells which half was wrong. refuse does
        // not return, so no value is needed after the handler.
        refuse(std::string("VALUE: ") + e.what());
    }
}

// One option: the commands that take it, its value's name in the usage
// (none: a flag) and how a value is checked and stored. Every occurrence is
// stored in the order given, so the last one counts (a repeatable option
// keeps them all); a flag's store is called with an empty text.
struct option_spec {
    // With its dashes, since add_commands and chosen_command look options up by this exact text.
    const char* name;
    const char* value;  // nullptr: a flag
    // Where false, the option is not registered for that command at all; chosen_command then finds
    // it among the leftover words and names its owners.
    bool provision, upload, fleet;
    const char* help;
    // A function pointer, so a store cannot capture and reaches its target only through the
    // options reference. It reports a bad value by calling refuse.
    void (*store)(options&, const std::string&);
};

// The help and the message of --block-set spell this bound out as 55, so a change of
// BLOCK_SUMMARY_VALUES must be made there too.
constexpr int LAST_SUMMARY = BLOCK_SUMMARY_VALUES - 1;

// The three bools are provision, upload and fleet, in that order. The rows write separate fields,
// except that three of them set o.story, and only to true, so the order between different options
// does not matter.
const option_spec OPTIONS[] = {
    {"--root", "DIR", true, true, true, "the station root (the TSRN_ROOT folder)",
     [](options& o, const std::string& v) {
         // An empty folder name would look to check_across as if --root had not been given.
         if (v.empty()) refuse("empty folder name");
         o.root = v;
     }},
    {"--json", nullptr, true, true, true, "print JSON instead of text", [](options& o, const std::string&) { o.json = true; }},
    {"--nodes", "N", true, false, true, "number of simulated nodes (1 to 9999)",
     [](options& o, const std::string& v) { o.nodes = static_cast<int>(to_integer(v, 1, 9999)); }},
    {"--prefix", "P", true, false, true, "ID prefix of simulated nodes (default SIM)",
     [](options& o, const std::string& v) {
         // The longest ID is the prefix and four digits.
         if (v.empty()) refuse("empty prefix");
         // 12 bytes and four digits make 16, the most check_id allows, and --nodes ends at 9999 so
         // that four digits are enough. Tested before check_id so that the message names the limit
         // of a prefix.
         if (v.size() > 12) refuse("at most 12 bytes, got '" + v + "'");
         o.prefix = check_id(v);
     }},
    {"--tag-prefix", "T", true, false, false, "tag prefix (default sim-)",
     [](options& o, const std::string& v) {
         // In tags.conf a comma splits items and "#" starts a comment, so either would spoil the
         // tag's line, as would a line break. An empty prefix is accepted.
         for (const char c : v) {
             if (c == ',' || c == '#' || c == '\n' || c == '\r') refuse("no ',', '#' or line breaks");
         }
         o.tag_prefix = v;
     }},
    {"--id", "ID", false, true, false, "node ID (its key file is DIR/connection_keys/ID.key)",
     [](options& o, const std::string& v) { o.id = check_id(v); }},
    {"--key-file", "F", false, true, false, "80-byte key file to use instead of the root's",
     [](options& o, const std::string& v) { o.key_file = v; }},
    {"--random-key", nullptr, false, true, false, "use a random key (a node the station does not know)",
     [](options& o, const std::string&) { o.random_key = true; }},
    {"--src-port", "P", false, true, false, "local port the time requests leave from (default: any)",
     [](options& o, const std::string& v) { o.src_port = to_port(v); }},
    {"--concurrency", "C", false, false, true, "nodes visiting at once (default min(N, 16))",
     [](options& o, const std::string& v) { o.concurrency = static_cast<int>(to_integer(v, 1, 10000)); }},
    {"--rounds", "R", false, false, true, "visits per node (default 1)",
     [](options& o, const std::string& v) { o.rounds = static_cast<int>(to_integer(v, 1, 100000)); }},
    {"--story", nullptr, false, false, true,
     "a story over simulated time, the same for the same seed: node 1's machine wears, node 2's battery runs low, "
     "the last of 3 or more goes silent",
     [](options& o, const std::string&) { o.story = true; }},
    {"--story-step", "SEC", false, false, true, "simulated time between rounds of --story (default 1800, 60 to 86400)",
     [](options& o, const std::string& v) {
         // Whole seconds only: "90.5" is refused here, while --story-pause takes fractions. Giving
         // the step is enough to ask for a story.
         o.story_step_s = static_cast<double>(to_integer(v, 60, 86400));
         o.story = true;
     }},
    {"--story-pause", "SEC", false, false, true,
     "real seconds between rounds of --story, so that the station has stored each node's upload before its next "
     "(default 0.5)",
     [](options& o, const std::string& v) {
         // 0 is accepted and means no pause between rounds.
         o.story_pause_s = to_non_negative(v);
         o.story = true;
     }},
    {"--host", "H", false, true, true, "station address (default 127.0.0.1)",
     [](options& o, const std::string& v) {
         if (v.empty()) refuse("empty address");
         o.visit.host = v;
     }},
    {"--tcp-port", "P", false, true, true, "station upload port (default 14665)",
     [](options& o, const std::string& v) { o.visit.ports.tcp_port = to_port(v); }},
    {"--udp-port", "P", false, true, true, "station time service port (default 14665)",
     [](options& o, const std::string& v) { o.visit.ports.udp_port = to_port(v); }},
    {"--reply-port", "P", false, true, true, "local port for time answers (default 4000)",
     [](options& o, const std::string& v) { o.visit.ports.reply_port = to_port(v); }},
    {"--seed", "S", false, true, true, "seed of the synthetic data (default 1)",
     [](options& o, const std::string& v) { o.visit.seed = to_u32(v); }},
    {"--seq", "N", false, true, false, "seq of the time request (default: from the seed)",
     [](options& o, const std::string& v) { o.visit.seq = to_u32(v); }},
    {"--elapsed-us", "N", false, true, false, "elapsed field of the time request (default: measured)",
     [](options& o, const std::string& v) { o.visit.elapsed_us = to_u32(v); }},
    {"--vbat", "V", false, true, true, "battery voltage in the block (summary value 0)",
     [](options& o, const std::string& v) { o.visit.vbat = to_real(v); }},
    {"--block-set", "INDEX=VALUE", false, true, true, "summary value 0..55 of the block, after --vbat (repeatable)",
     [](options& o, const std::string& v) {
         // An empty INDEX, as in "=5", needs no test of its own, since to_integer refuses empty
         // text.
         const auto [index, value] = name_value(v, "INDEX=VALUE (INDEX 0 to 55)");
         long long i = 0;
         try {
             i = to_integer(index, 0, LAST_SUMMARY);
         } catch (const CLI::ValidationError& e) {
             refuse(std::string("INDEX: ") + e.what());
         }
         // Different indexes add up, and a repeated one replaces the earlier value: 51=1 and then
         // 51=2 leaves 2.
         o.visit.block_set[static_cast<int>(i)] = value;
     }},
    {"--state", "S", false, true, true, "first|second|regular|failures|continuous (default regular)",
     [](options& o, const std::string& v) {
         const auto s = state_from_text(v);
         if (!s) refuse("one of first, second, regular, failures, continuous; got '" + v + "'");
         o.visit.record.state = *s;
     }},
    {"--clck-adj", "F", false, true, true, "clck_adj sent (default 1.0)",
     [](options& o, const std::string& v) { o.visit.record.clck_adj = to_non_negative(v); }},
    {"--clck-adj0", "F", false, true, false, "clck_adj0 sent (default by state)",
     [](options& o, const std::string& v) { o.visit.record.clck_adj0 = to_non_negative(v); }},
    {"--prev-comm-fail", "N", false, true, true, "prev_comm_fail sent (default 0; 2 for failures)",
     [](options& o, const std::string& v) { o.visit.record.prev_comm_fail = to_u32(v); }},
    {"--programmed", "SEC", false, true, true, "interval in the cur triple (default by state)",
     [](options& o, const std::string& v) { o.visit.record.programmed_s = to_non_negative(v); }},
    {"--actual", "SEC", false, true, true, "raw_time - last_time (default by state)",
     [](options& o, const std::string& v) { o.visit.record.actual_s = to_positive(v); }},
    {"--sample-time", "T", false, true, false, "raw_time, seconds since the epoch (default: station time)",
     [](options& o, const std::string& v) { o.visit.record.sample_time = to_positive(v); }},
    {"--set", "NAME=VALUE", false, true, false, "any record field (repeatable)",
     [](options& o, const std::string& v) {
         auto field = name_value(v, "NAME=VALUE");
         // name_value lets "=5" through with an empty name. Whether the name is a field of the
         // record is not checked here.
         if (field.first.empty()) refuse("expected NAME=VALUE, got '" + v + "'");
         // Appended, so a name given twice is kept twice, in the order given, unlike the indexes
         // of --block-set.
         o.visit.record.set_fields.push_back(std::move(field));
     }},
    {"--truncate", "BYTES", false, true, false, "send only this many block bytes (0 to 128448)",
     [](options& o, const std::string& v) { o.visit.truncate = static_cast<std::size_t>(to_integer(v, 0, 128448)); }},
    {"--bad-digest", nullptr, false, true, false, "send a wrong digest in the retained-memory packet",
     [](options& o, const std::string&) { o.visit.bad_digest = true; }},
    {"--no-time", nullptr, false, true, false, "skip the time request",
     [](options& o, const std::string&) { o.visit.no_time = true; }},
    {"--tcp-anyway", nullptr, false, true, false, "upload even when no time answer came",
     [](options& o, const std::string&) { o.visit.tcp_anyway = true; }},
    {"--udp-timeout", "SEC", false, true, true, "wait per time request (default 2)",
     [](options& o, const std::string& v) { o.visit.udp_timeout = to_positive(v); }},
    {"--udp-tries", "N", false, true, true, "time requests before giving up (default 2)",
     [](options& o, const std::string& v) { o.visit.udp_tries = static_cast<int>(to_integer(v, 1, 100)); }},
    {"--tcp-timeout", "SEC", false, true, true, "wait for each station reply (default 10)",
     [](options& o, const std::string& v) { o.visit.tcp_timeout = to_positive(v); }},
};

// Shown below the help of the program and of each command. Only code 2 is set in this file, by
// parse_args.
constexpr const char* EXIT_CODES =
    "Exit codes: 0 success, 1 a visit failed (the message names the stage), 2 bad command line, "
    "3 setup error (key file, port 4000 or --src-port taken, files).";

// The switch has no default, so compilers can warn when a new command lacks its case; a value
// outside the enum takes no options.
bool takes(const option_spec& s, command c) {
    switch (c) {
        case command::provision: return s.provision;
        case command::upload: return s.upload;
        case command::fleet: return s.fleet;
    }
    return false;
}

// The callbacks keep a reference to o and run during the parse, so o must stay in place until the
// parse is over.
void add_options(CLI::App& sub, command c, options& o) {
    for (const option_spec& s : OPTIONS) {
        if (!takes(s, c)) continue;
        const auto store = s.store;
        if (s.value == nullptr) {
            // A flag given an opposite value, as in --json=false, is refused as an error instead
            // of quietly counting as not given.
            sub.add_flag_callback(s.name, [&o, store] { store(o, {}); }, s.help)->disable_flag_override();
        } else {
            // By default CLI11 refuses an option with one value when it is given twice. TakeAll
            // passes every occurrence to the store, which lets the last --seed win and lets --set
            // collect.
            sub.add_option(s.name, s.help)
                ->type_name(s.value)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->each([&o, store](const std::string& v) { store(o, v); });
        }
    }
}

}  // namespace

// The inverse of state_text, so a new state needs its word in both. The match is exact: "First" is
// not a state, and the caller words the refusal.
std::optional<node_state> state_from_text(std::string_view s) noexcept {
    if (s == "first") return node_state::first;
    if (s == "second") return node_state::second;
    if (s == "regular") return node_state::regular;
    if (s == "failures") return node_state::failures;
    if (s == "continuous") return node_state::continuous;
    return std::nullopt;
}

const char* state_text(node_state s) noexcept {
    switch (s) {
        case node_state::first: return "first";
        case node_state::second: return "second";
        case node_state::regular: return "regular";
        case node_state::failures: return "failures";
        case node_state::continuous: return "continuous";
    }
    // Reached only for a value that is none of the enumerators; state_from_text does not accept
    // this text.
    return "?";
}

namespace {

// Ties the enum value used in the code to the word typed on the command line.
struct command_spec {
    command cmd;
    const char* name;
    const char* description;
};

// Drives registration, the lookup of help and the search for an option's owners. A new command
// also needs a bool in option_spec, its case in takes and its name in the texts that list the
// commands.
const command_spec COMMANDS[] = {
    {command::provision, "provision",
     "Key files, tags.conf lines and (when there is none) a default schedule.conf for N simulated nodes "
     "SIM0001...; existing lines, keys and nodes are kept."},
    {command::upload, "upload",
     "One node's visit: the time request over UDP, then the upload session over TCP, as the node that owns "
     "DIR/connection_keys/ID.key."},
    {command::fleet, "fleet",
     "N provisioned nodes visiting at once, R rounds each; the station's throughput and latencies."},
};

// The program's commands on app, storing into o; help's COMMAND goes to topic.
struct command_line {
    // The pointers belong to the CLI::App the commands were added to, so they are valid only while
    // it lives.
    std::map<command, CLI::App*> subs;
    // Kept out of subs because help is not in COMMANDS and has no value in the command enum.
    CLI::App* help = nullptr;
};

// Must run before the parse. The registered callbacks refer to o and topic, so both must outlive
// the parse.
command_line add_commands(CLI::App& app, options& o, std::string& topic) {
    app.set_version_flag("--version", "tsn_node_sim " + std::string(TSN_NODE_SIM_VERSION));
    app.footer(EXIT_CODES);
    // No command at all gets past CLI11, so that chosen_command can refuse it in its own words.
    app.require_subcommand(0, 1);
    // A word that is no command is named below, in a message of its own.
    app.allow_extras();
    command_line cl;
    for (const auto& c : COMMANDS) {
        CLI::App* sub = app.add_subcommand(c.name, c.description);
        // What it does not know is named below: an option of another
        // command as such, in place of CLI11's list of the words left over.
        sub->allow_extras();
        sub->footer(EXIT_CODES);
        add_options(*sub, c.cmd, o);
        cl.subs[c.cmd] = sub;
    }
    // get_option throws when the command has no such option. Taking --root or --nodes from one of
    // these commands in OPTIONS therefore breaks every start of the program unless this block
    // changes too.
    cl.subs[command::provision]->get_option("--root")->required();
    cl.subs[command::provision]->get_option("--nodes")->required();
    cl.subs[command::fleet]->get_option("--root")->required();
    cl.subs[command::fleet]->get_option("--nodes")->required();
    CLI::App* upload = cl.subs[command::upload];
    upload->get_option("--id")->required();
    // CLI11 applies an exclusion in both directions, so one call for each pair is enough.
    upload->get_option("--key-file")->excludes("--random-key");
    upload->get_option("--no-time")->excludes("--tcp-anyway");
    cl.help = app.add_subcommand("help", "Print this help, or that of COMMAND.");
    // A subcommand inherits allow_extras from its parent, where it was switched on above, so it is
    // switched off again here: a second word after help is an error of CLI11's own.
    cl.help->allow_extras(false);
    cl.help->add_option("COMMAND", topic, "provision, upload or fleet")
        ->check(CLI::IsMember({"provision", "upload", "fleet"}));
    return cl;
}

// The help asked for with "help [COMMAND]".
std::string help_text(CLI::App& app, const command_line& cl, const std::string& topic) {
    // topic is empty when help was given no COMMAND; it then matches no name and the program's own
    // help follows.
    for (const auto& c : COMMANDS) {
        if (topic == c.name) return cl.subs.at(c.cmd)->help("tsn_node_sim");
    }
    // Calls the formatter directly because app.help() gives the help of the parsed subcommand,
    // which here would be that of help itself.
    return app.get_formatter()->make_help(&app, "tsn_node_sim", CLI::AppFormatMode::Normal);
}

// The command given; refuses words that no command or option of it takes.
const command_spec& chosen_command(CLI::App& app, const command_line& cl) {
    // May be the end of the table. That is tested only after the words left at the top level, so a
    // mistyped command is reported as unknown and not as missing.
    const auto chosen = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                     [&](const command_spec& c) { return cl.subs.at(c.cmd)->parsed(); });
    if (const auto left = app.remaining(); !left.empty()) {
        if (left.front().starts_with("-")) {
            refuse("unknown option " + left.front() + " (a command's options come after the command)");
        }
        refuse("unknown command '" + left.front() + "' (provision, upload, fleet or help)");
    }
    if (chosen == std::end(COMMANDS)) refuse("no command given (provision, upload, fleet or help)");
    // Reads through chosen, so it must stay below the test for the end of the table.
    if (const auto left = cl.subs.at(chosen->cmd)->remaining(); !left.empty()) {
        // Only the first leftover word is reported.
        const std::string& word = left.front();
        if (!word.starts_with("-")) refuse("unexpected argument '" + word + "'");
        // Cuts a value off, "--seed=5" to "--seed"; without "=" find gives npos and the whole word
        // stays.
        const std::string name = word.substr(0, word.find('='));
        std::string owners;
        for (const auto& c : COMMANDS) {
            // For "--seed=5" after provision this collects "upload, fleet", which the message
            // below names as the commands that take it.
            if (cl.subs.at(c.cmd)->get_option_no_throw(name) != nullptr) {
                owners += (owners.empty() ? "" : ", ") + std::string(c.name);
            }
        }
        if (owners.empty()) refuse("unknown option " + name);
        refuse("option " + name + " does not belong to " + chosen->name + " (an option of " + owners + ")");
    }
    return *chosen;
}

// What each command needs beyond its options.
void check_across(options& o) {
    if (o.cmd == command::upload) {
        // --root cannot simply be marked as required for upload, because the key may come from a
        // file or be random instead.
        if (o.root.empty() && !o.key_file && !o.random_key) {
            refuse("upload needs --root DIR (or --key-file F or --random-key)");
        }
        // The default reply port counts as well, so --src-port 4000 alone is refused. With
        // --no-time the test is skipped, since no time request leaves and no answer is awaited.
        if (o.src_port && !o.visit.no_time && *o.src_port == o.visit.ports.reply_port) {
            refuse("--src-port and --reply-port must differ (time answers arrive on the reply port)");
        }
    }
    if (o.cmd == command::fleet) {
        // Each factor is limited by its own option, but together they can still reach 9999 x
        // 100000 = 999900000, so the product needs a limit of its own.
        const long long visits = static_cast<long long>(o.nodes) * o.rounds;
        if (visits > MAX_FLEET_VISITS) {
            refuse("fleet: --nodes x --rounds is at most " + std::to_string(MAX_FLEET_VISITS) +
                   " visits (every visit's block is built before the fleet starts), got " + std::to_string(visits));
        }
        // One node never runs two visits at once.
        if (o.concurrency && *o.concurrency > o.nodes) o.concurrency = o.nodes;
    }
}

}  // namespace

// Ends in one of three ways: help or version text in out, an error with exit code 2 and the usage,
// or the filled opts, which are set on the last path only.
parse_result parse_args(std::span<const std::string> args) {
    options o;
    CLI::App app{"Plays sensor nodes against a station: the UDP time request, then the TCP upload session "
                 "(authentication, retained memory out and back, the measurement block), checking every reply a "
                 "node can check.",
                 "tsn_node_sim"};
    // Declared before the registration because the help command stores its COMMAND here during the
    // parse.
    std::string topic;
    const command_line cl = add_commands(app, o, topic);

    parse_result r;
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them in reverse
    try {
        app.parse(reversed);
        // Must come before chosen_command, which does not know help and would refuse it as no
        // command given.
        if (cl.help->parsed()) {
            r.out = help_text(app, cl, topic);
            return r;
        }
        // Stored first, since check_across picks its rules by o.cmd.
        o.cmd = chosen_command(app, cl).cmd;
        check_across(o);
    } catch (const CLI::CallForHelp&) {
        r.out = app.help();
        return r;
    } catch (const CLI::CallForVersion& e) {
        r.out = std::string(e.what()) + "\n";
        return r;
    } catch (const CLI::ParseError& e) {
        // Also reached by what chosen_command and check_across refuse, which is why they are
        // called inside the try. The help and version exceptions derive from ParseError, so their
        // handlers must stay above this one, or --help would end with exit code 2.
        r.exit_code = 2;
        r.error = e.what();
        r.usage = app.help();  // that of the command given, if one was
        return r;
    }
    // The callbacks still refer to o, but the parse is over and none of them runs again, so it can
    // be moved out.
    r.opts = std::move(o);
    return r;
}

}  // namespace tsn::sim
