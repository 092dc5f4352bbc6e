#include "sim_args.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>

namespace tsn::sim {

namespace {

// name, value, provision, upload, fleet, help
constexpr std::array<option_spec, 35> OPTIONS{{
    {"root", true, true, true, true, "DIR  the station root (the TSRN_ROOT folder)"},
    {"json", false, true, true, true, "     print JSON instead of text"},
    {"nodes", true, true, false, true, "N    number of simulated nodes"},
    {"prefix", true, true, false, true, "P    ID prefix of simulated nodes (default SIM)"},
    {"tag-prefix", true, true, false, false, "T    tag prefix (default sim-)"},
    {"id", true, false, true, false, "ID   node ID"},
    {"key-file", true, false, true, false, "F    80-byte key file to use instead of the root's"},
    {"random-key", false, false, true, false, "     use a random key (a node the station does not know)"},
    {"src-port", true, false, true, false, "P    local port the time requests leave from (default: any)"},
    {"concurrency", true, false, false, true, "C    nodes visiting at once (default min(N, 16))"},
    {"rounds", true, false, false, true, "R    visits per node (default 1)"},
    {"host", true, false, true, true, "H    station address (default 127.0.0.1)"},
    {"tcp-port", true, false, true, true, "P    station upload port (default 14665)"},
    {"udp-port", true, false, true, true, "P    station time service port (default 14665)"},
    {"reply-port", true, false, true, true, "P    local port for time answers (default 4000)"},
    {"seed", true, false, true, true, "S    seed of the synthetic data (default 1)"},
    {"seq", true, false, true, false, "N    seq of the time request (default: from the seed)"},
    {"elapsed-us", true, false, true, false, "N    elapsed field of the time request (default: measured)"},
    {"vbat", true, false, true, true, "V    battery voltage in the block"},
    {"block-set", true, false, true, true, "INDEX=VALUE  summary value 0..55 of the block (repeatable)"},
    {"state", true, false, true, true, "S    first|second|regular|failures|continuous (default regular)"},
    {"clck-adj", true, false, true, true, "F    clck_adj sent (default 1.0)"},
    {"clck-adj0", true, false, true, false, "F    clck_adj0 sent (default by state)"},
    {"prev-comm-fail", true, false, true, true, "N    prev_comm_fail sent (default 0; 2 for failures)"},
    {"programmed", true, false, true, true, "SEC  interval in the cur triple (default by state)"},
    {"actual", true, false, true, true, "SEC  raw_time - last_time (default by state)"},
    {"sample-time", true, false, true, false, "T    raw_time, seconds since the epoch (default: station time)"},
    {"set", true, false, true, false, "NAME=VALUE  any record field (repeatable)"},
    {"truncate", true, false, true, false, "BYTES  send only this many block bytes"},
    {"bad-digest", false, false, true, false, "     send a wrong digest in the retained-memory packet"},
    {"no-time", false, false, true, false, "     skip the time request"},
    {"tcp-anyway", false, false, true, false, "     upload even when no time answer came"},
    {"udp-timeout", true, false, true, true, "SEC  wait per time request (default 2)"},
    {"udp-tries", true, false, true, true, "N    time requests before giving up (default 2)"},
    {"tcp-timeout", true, false, true, true, "SEC  wait for each station reply (default 10)"},
}};

const option_spec* find_option(std::string_view name) noexcept {
    for (const auto& o : OPTIONS) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

bool allowed(const option_spec& o, command c) noexcept {
    switch (c) {
        case command::provision: return o.provision;
        case command::upload: return o.upload;
        case command::fleet: return o.fleet;
        case command::help: return false;
    }
    return false;
}

struct bad_value : std::runtime_error {
    using std::runtime_error::runtime_error;
};

long long to_integer(std::string_view name, const std::string& v, long long lo, long long hi) {
    long long x = 0;
    const auto* end = v.data() + v.size();
    const auto [p, ec] = std::from_chars(v.data(), end, x);
    if (v.empty() || ec != std::errc{} || p != end || x < lo || x > hi) {
        throw bad_value("--" + std::string(name) + ": expected a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi) + ", got '" + v + "'");
    }
    return x;
}

double to_real(std::string_view name, const std::string& v) {
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(x)) {
        throw bad_value("--" + std::string(name) + ": expected a number, got '" + v + "'");
    }
    return x;
}

double to_positive(std::string_view name, const std::string& v) {
    const double x = to_real(name, v);
    if (!(x > 0.0)) throw bad_value("--" + std::string(name) + ": expected a number above 0, got '" + v + "'");
    return x;
}

double to_non_negative(std::string_view name, const std::string& v) {
    const double x = to_real(name, v);
    if (x < 0.0) throw bad_value("--" + std::string(name) + ": expected a number not below 0, got '" + v + "'");
    return x;
}

int to_port(std::string_view name, const std::string& v) {
    return static_cast<int>(to_integer(name, v, 1, 65535));
}

constexpr long long U32_MAX = std::numeric_limits<std::uint32_t>::max();

// A node ID: 1 to 16 bytes, no NUL, no "." (the key file name ends the ID at
// its first "."), no "," or "#" (the node list's separators), no blanks at the ends.
std::string check_id(std::string_view what, const std::string& id) {
    if (id.empty() || id.size() > 16) throw bad_value(std::string(what) + ": an ID has 1 to 16 bytes, got '" + id + "'");
    for (const char c : id) {
        if (c == '\0' || c == '.' || c == ',' || c == '#' || c == '/' || c == '\\' ||
            static_cast<unsigned char>(c) <= ' ') {
            throw bad_value(std::string(what) + ": character not allowed in an ID: '" + id + "'");
        }
    }
    return id;
}

void apply(options& o, std::string_view name, const std::string& v) {
    auto& vi = o.visit;
    auto& rec = vi.record;
    if (name == "root") {
        if (v.empty()) throw bad_value("--root: empty folder name");
        o.root = v;
    } else if (name == "json") {
        o.json = true;
    } else if (name == "nodes") {
        o.nodes = static_cast<int>(to_integer(name, v, 1, 9999));
    } else if (name == "prefix") {
        // The longest ID is the prefix and four digits.
        if (v.size() > 12) throw bad_value("--prefix: at most 12 bytes, got '" + v + "'");
        if (!v.empty()) check_id("--prefix", v);
        o.prefix = v;
    } else if (name == "tag-prefix") {
        for (const char c : v) {
            if (c == ',' || c == '#' || c == '\n' || c == '\r') throw bad_value("--tag-prefix: no ',', '#' or line breaks");
        }
        o.tag_prefix = v;
    } else if (name == "id") {
        o.id = check_id("--id", v);
    } else if (name == "key-file") {
        o.key_file = v;
    } else if (name == "random-key") {
        o.random_key = true;
    } else if (name == "src-port") {
        o.src_port = to_port(name, v);
    } else if (name == "concurrency") {
        o.concurrency = static_cast<int>(to_integer(name, v, 1, 1024));
    } else if (name == "rounds") {
        o.rounds = static_cast<int>(to_integer(name, v, 1, 100000));
    } else if (name == "host") {
        if (v.empty()) throw bad_value("--host: empty address");
        vi.host = v;
    } else if (name == "tcp-port") {
        vi.ports.tcp_port = to_port(name, v);
    } else if (name == "udp-port") {
        vi.ports.udp_port = to_port(name, v);
    } else if (name == "reply-port") {
        vi.ports.reply_port = to_port(name, v);
    } else if (name == "seed") {
        vi.seed = static_cast<std::uint32_t>(to_integer(name, v, 0, U32_MAX));
    } else if (name == "seq") {
        vi.seq = static_cast<std::uint32_t>(to_integer(name, v, 0, U32_MAX));
    } else if (name == "elapsed-us") {
        vi.elapsed_us = static_cast<std::uint32_t>(to_integer(name, v, 0, U32_MAX));
    } else if (name == "vbat") {
        vi.vbat = to_real(name, v);
    } else if (name == "block-set") {
        const auto eq = v.find('=');
        if (eq == std::string::npos) {
            throw bad_value("--block-set: expected INDEX=VALUE (INDEX 0 to " +
                            std::to_string(BLOCK_SUMMARY_VALUES - 1) + "), got '" + v + "'");
        }
        const auto index = to_integer("block-set index", v.substr(0, eq), 0, BLOCK_SUMMARY_VALUES - 1);
        vi.block_set[static_cast<int>(index)] = to_real("block-set value", v.substr(eq + 1));
    } else if (name == "state") {
        const auto s = state_from_text(v);
        if (!s) throw bad_value("--state: one of first, second, regular, failures, continuous; got '" + v + "'");
        rec.state = *s;
    } else if (name == "clck-adj") {
        rec.clck_adj = to_non_negative(name, v);
    } else if (name == "clck-adj0") {
        rec.clck_adj0 = to_non_negative(name, v);
    } else if (name == "prev-comm-fail") {
        rec.prev_comm_fail = static_cast<std::uint32_t>(to_integer(name, v, 0, U32_MAX));
    } else if (name == "programmed") {
        rec.programmed_s = to_non_negative(name, v);
    } else if (name == "actual") {
        rec.actual_s = to_positive(name, v);
    } else if (name == "sample-time") {
        rec.sample_time = to_positive(name, v);
    } else if (name == "set") {
        const auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0) throw bad_value("--set: expected NAME=VALUE, got '" + v + "'");
        rec.set_fields.emplace_back(v.substr(0, eq), to_real(name, v.substr(eq + 1)));
    } else if (name == "truncate") {
        vi.truncate = static_cast<std::size_t>(to_integer(name, v, 0, 128448));
    } else if (name == "bad-digest") {
        vi.bad_digest = true;
    } else if (name == "no-time") {
        vi.no_time = true;
    } else if (name == "tcp-anyway") {
        vi.tcp_anyway = true;
    } else if (name == "udp-timeout") {
        vi.udp_timeout = to_positive(name, v);
    } else if (name == "udp-tries") {
        vi.udp_tries = static_cast<int>(to_integer(name, v, 1, 100));
    } else if (name == "tcp-timeout") {
        vi.tcp_timeout = to_positive(name, v);
    }
}

}  // namespace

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
    return "?";
}

std::span<const option_spec> option_table() noexcept { return OPTIONS; }

parse_result parse_args(std::span<const std::string> args) {
    parse_result r;
    if (args.empty()) {
        r.error = "no command given (provision, upload, fleet or help)";
        return r;
    }
    options o;
    const std::string& word = args[0];
    if (word == "help" || word == "--help" || word == "-h") {
        o.cmd = command::help;
        r.opts = o;
        return r;
    }
    if (word == "provision") {
        o.cmd = command::provision;
    } else if (word == "upload") {
        o.cmd = command::upload;
    } else if (word == "fleet") {
        o.cmd = command::fleet;
    } else {
        r.error = "unknown command '" + word + "' (provision, upload, fleet or help)";
        return r;
    }
    try {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.size() < 3 || a.compare(0, 2, "--") != 0) throw bad_value("unexpected argument '" + a + "'");
            std::string name = a.substr(2);
            std::optional<std::string> inline_value;
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
            const option_spec* spec = find_option(name);
            if (spec == nullptr) throw bad_value("unknown option --" + name);
            if (!allowed(*spec, o.cmd)) throw bad_value("option --" + name + " does not belong to " + word);
            std::string value;
            if (spec->has_value) {
                if (inline_value) {
                    value = *inline_value;
                } else {
                    if (i + 1 >= args.size()) throw bad_value("--" + name + " needs a value");
                    value = args[++i];
                }
            } else if (inline_value) {
                throw bad_value("--" + name + " takes no value");
            }
            apply(o, name, value);
        }
        // What each command needs.
        if (o.cmd == command::provision || o.cmd == command::fleet) {
            if (o.root.empty()) throw bad_value(word + " needs --root DIR");
            if (o.nodes <= 0) throw bad_value(word + " needs --nodes N");
            if (o.prefix.empty()) throw bad_value("--prefix: empty prefix");
        }
        if (o.cmd == command::upload) {
            if (o.id.empty()) throw bad_value("upload needs --id ID");
            if (o.key_file && o.random_key) throw bad_value("--key-file and --random-key exclude each other");
            if (o.root.empty() && !o.key_file && !o.random_key) {
                throw bad_value("upload needs --root DIR (or --key-file F or --random-key)");
            }
            if (o.visit.no_time && o.visit.tcp_anyway) throw bad_value("--no-time and --tcp-anyway exclude each other");
            if (o.src_port && !o.visit.no_time && *o.src_port == o.visit.ports.reply_port) {
                throw bad_value("--src-port and --reply-port must differ (time answers arrive on the reply port)");
            }
        }
        if (o.cmd == command::fleet && static_cast<long long>(o.nodes) * o.rounds > MAX_FLEET_VISITS) {
            throw bad_value("fleet: --nodes x --rounds is at most " + std::to_string(MAX_FLEET_VISITS) +
                            " visits (every visit's block is built before the fleet starts), got " +
                            std::to_string(static_cast<long long>(o.nodes) * o.rounds));
        }
        if (o.cmd == command::fleet && o.concurrency && *o.concurrency > o.nodes) {
            // One node never runs two visits at once.
            o.concurrency = o.nodes;
        }
    } catch (const bad_value& e) {
        r.error = e.what();
        return r;
    }
    r.opts = std::move(o);
    return r;
}

std::string usage_text() {
    std::string s =
        "usage: tsn_node_sim COMMAND [options]\n"
        "  provision --root DIR --nodes N [--prefix SIM] [--tag-prefix sim-]\n"
        "      key files, tags.conf lines and (when missing) a default schedule for N nodes\n"
        "  upload --root DIR --id ID [options]\n"
        "      one node's visit: time request, then the upload session\n"
        "  fleet --root DIR --nodes N [--concurrency C] [options]\n"
        "      N provisioned nodes visiting at once; throughput and latencies\n"
        "options:\n";
    for (const auto& o : OPTIONS) {
        std::string cmds;
        if (o.provision) cmds += "p";
        if (o.upload) cmds += "u";
        if (o.fleet) cmds += "f";
        s += "  --" + std::string(o.name) + " " + std::string(o.help) + "  [" + cmds + "]\n";
    }
    s += "exit codes: 0 success, 1 failed visit, 2 bad command line, 3 setup error (files, ports)\n";
    return s;
}

}  // namespace tsn::sim
