// Node schedules: the compiler of the lines of TSRN_ROOT/schedule.conf, the
// schedule step of a configuration load, and the evaluation that tells for a
// node and a time which scheduled wake-up the time belongs to ("now") and
// when the node must wake next.
//
// A schedule line is "tag, type, entry 1, entry 2, ...". The type is daily,
// weekly or monthly. Entries are either definite times ("tue 08:00") or, when
// entry 2 begins with "+", a start time and "+interval*count". Every time is
// compiled into whole seconds after the start of its period (local midnight,
// Monday 00:00, or the 1st of the month at 00:00).
//
// Threads: valid_sched and parse_sched_line are pure (the latter reads the
// local calendar of the process time zone) and may run on any thread.
// load_sched runs on the thread that builds the configuration object. A
// finished sched_table is immutable apart from the continuous-mode flags of
// its records, which only ever go from on to off and are atomics: any thread
// may call its const methods at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_findings.h"
#include "config/msg_keys.h"

namespace tsn {

class file_env;
struct lang_texts;

// The period a schedule repeats with.
enum class sched_kind { daily, weekly, monthly };

// Definite times, or a start with a fixed interval.
enum class sched_shape { repeat, definite };

// "daily", "weekly", "monthly"; "repeat", "definite".
std::string_view to_text(sched_kind kind) noexcept;
std::string_view to_text(sched_shape shape) noexcept;

// Battery threshold of a record whose continuous mode is off.
inline constexpr double DEFAULT_CONT_THRSH = 3.6;

// One compiled schedule line.
//
// sched holds, for the repeat form, the four numbers start, interval, count
// and period (86400 or 604800), all in seconds but the count; for the
// definite form the slot times in seconds after the period start, ascending,
// each once. The continuous-mode fields belong to the repeat form only.
//
// Everything but cont_flag is fixed once the record is compiled; cont_flag is
// cleared by upload threads while other threads read it.
struct compiled_sched {
    sched_kind sched_type = sched_kind::daily;
    sched_shape sched_form = sched_shape::definite;
    std::vector<std::int64_t> sched;
    mutable std::atomic<bool> cont_flag{false};
    double cont_thrsh = DEFAULT_CONT_THRSH;

    compiled_sched() = default;
    // Copies take a snapshot of the flag.
    compiled_sched(const compiled_sched& other);
    compiled_sched& operator=(const compiled_sched& other);

    // Repeat form only: the four numbers of sched by name.
    std::int64_t start() const { return sched.at(0); }
    std::int64_t interval() const { return sched.at(1); }
    std::int64_t count() const { return sched.at(2); }
    std::int64_t period() const { return sched.at(3); }
};

// The record in readable form, for the verbose echo of a load, e.g.
// "daily repeat [27000, 7200, 3, 86400] cont_flag=False cont_thrsh=3.6".
std::string sched_text(const compiled_sched& rec);

// One of this module's own texts for a malformed line, which the catalogue
// has no message for: its key ("x001") and its pattern, the same in every
// language.
struct sched_own_text {
    std::string_view key;
    std::string_view text;

    bool operator==(const sched_own_text&) const = default;
};

namespace sched_own {
inline constexpr sched_own_text x001{"x001", "Too few elements (a line needs a tag, a type and two entries)"};
inline constexpr sched_own_text x002{"x002", "%s: Invalid time (%s)"};
inline constexpr sched_own_text x003{"x003", "%s: Invalid interval (%s)"};
inline constexpr sched_own_text x004{"x004", "%s: Invalid repeat number (a whole number or \"?\" expected)"};
inline constexpr sched_own_text x005{"x005", "Invalid schedule"};
}  // namespace sched_own

// Why a line was rejected: a message of the schedule compiler's catalogue
// (sched_msg::m000 to m007) or one of the own texts above, and the texts for
// its placeholders.
struct sched_finding {
    std::variant<sched_own_text, sched_key> reason;
    std::vector<std::string> args;

    // The reason's key: "m004", "x002", ...
    std::string_view key() const;

    bool operator==(const sched_finding&) const = default;
};

// The finding as the operator reads it, in the language of the catalogue.
std::string sched_message(const lang_texts& tx, const sched_finding& finding);

// Either an accepted line (sched set) or a rejected one (finding).
struct sched_result {
    std::optional<compiled_sched> sched;
    sched_finding finding;

    bool ok() const { return sched.has_value(); }
};

// Compiles the items of one schedule line from the type on (type, entry 1,
// entry 2, ...), each already trimmed. sched30 confines minutes to 0 and 30
// and forbids continuous mode. Never throws on any input.
sched_result valid_sched(std::span<const std::string> items, bool sched30);

// One line of schedule.conf as the schedule step splits it.
struct sched_line_items {
    std::string_view text;           // the line before any "#", trimmed (a view into the line)
    std::vector<std::string> items;  // text split at every comma, each item trimmed
};

// Splits one line (as decoded and split into lines). items is empty for a
// line with nothing to compile: blank, only a comment, or a lone byte-order
// mark. Otherwise items[0] is the tag ("*" for the default) and the items
// after it are what valid_sched compiles. Pure; any thread.
sched_line_items split_sched_line(std::string_view line);

// Scheduled wake-ups around a time, seconds since the epoch; next > now.
struct sched_pair {
    double now = 0;
    double next = 0;

    bool operator==(const sched_pair&) const = default;
};

// The slot nearest to time t and the slot after it, of a schedule whose
// slots are all shifted by offset + def_offset seconds (positive: later).
// On a tie the repeat form takes the later slot, the definite form the
// earlier one. A slot is its period's local start plus its value, so on a
// day with a clock change the later slots move by the change. A monthly slot
// lies in a month only when its value is below the month's length (the 31st
// is left out of a 30-day month); the slot before or after is then taken
// from the nearest month that has one, however far back or ahead.
// Reads the local calendar of the process time zone. Throws
// std::invalid_argument for a record that valid_sched cannot produce (no
// slot at all, an interval or period that is not positive).
sched_pair parse_sched_line(const compiled_sched& rec, double t, std::int64_t offset,
                            std::int64_t def_offset = 0);

// Continuous mode of a node: on or off, and the battery threshold in volts
// (none for a node whose own schedule is definite).
struct cont_state {
    bool on = false;
    std::optional<double> thrsh;

    bool operator==(const cont_state&) const = default;
};

// The compiled schedules of one configuration load.
//
//   sched          node ID -> its own compiled schedule
//   txt_sched      node ID -> its schedule line (comment cut off, trimmed)
//   def_sched      the default schedule, for nodes without their own
//   txt_def_sched  the default schedule's line
//   ids            tag -> node ID of the nodes accepted by the load
//
// The lookups take the node's schedule offset from the caller, which keeps
// the offsets. An ID or tag without a schedule of its own uses the default.
class sched_table {
public:
    std::map<std::string, compiled_sched> sched;
    std::map<std::string, std::string> txt_sched;
    std::optional<compiled_sched> def_sched;
    std::string txt_def_sched;
    std::map<std::string, std::string> ids;

    // The node's own schedule, else the default, evaluated at t.
    // Throws std::logic_error when neither exists.
    sched_pair get_sched_by_id(const std::string& id, double t, std::int64_t offset) const;

    // Own repeat schedule: its flag and threshold; own definite schedule:
    // off without threshold; no own schedule: off and 3.6. The default
    // schedule's setting is never used.
    cont_state is_cont_by_id(const std::string& id) const;

    // Switches continuous mode off for the node's own schedule until the next
    // load; nothing for a node without one.
    void clear_cont_by_id(const std::string& id) const;

private:
    const compiled_sched* own(const std::string& id) const;
};

// The failure of a load whose schedule file has no valid default line.
class no_default_schedule : public std::runtime_error {
public:
    no_default_schedule() : std::runtime_error("No default schedule") {}
};

// The schedule step of a configuration load: reads TSRN_ROOT/schedule.conf,
// compiles every line for "*" or for a tag of ids (tag -> node ID of the
// accepted nodes), rewrites the error list sched_error with a byte-order
// mark, the report title and one line per rejected line, and returns the
// compiled schedules.
//
// With verbose on, every line and every compiled record is echoed to echo.
//
// File errors: with verbose off an access denial is tolerated: a denied
// error list is left as it is while the schedules are still compiled; a
// denied schedule.conf compiles nothing. Any other file error, and every
// file error with verbose on, is thrown (std::filesystem::filesystem_error).
// Without a valid default line the step throws no_default_schedule.
// found, when given, receives each rejected line and each byte of the file
// that is not UTF-8 as a finding with its line.
sched_table load_sched(file_env& fs, const lang_texts& tx, const std::filesystem::path& tsrn_root,
                       const std::map<std::string, std::string>& ids,
                       const std::filesystem::path& sched_error, bool verbose, bool sched30,
                       std::ostream& echo = std::cout, load_findings* found = nullptr);

}  // namespace tsn
