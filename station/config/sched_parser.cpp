// The schedule compiler and the schedule step of a configuration load.
#include "config/sched_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <system_error>

#include "common/text.h"
#include "common/text_file.h"
#include "config/messages.h"
#include "config/report_title.h"

namespace tsn {
namespace detail {

// What a time or interval entry looks like ahead of its hours and minutes.
enum class lead_part { none, weekday, day };

// parse_clock fills this field by field and can stop half way, so the values count only when it
// returned an empty reason.
struct clock_time {
    int lead = 0;  // weekday (Monday 0) or day number (1 to 31)
    int hour = 0;
    int minute = 0;
};

// The position of a name is its weekday number, so Monday must stay first for time_seconds to
// count from Monday 00:00. The names are lower-case because parse_clock folds the entry before
// searching.
constexpr std::array<std::string_view, 7> WEEKDAYS{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string_view format_text(lead_part lead) {
    switch (lead) {
        case lead_part::weekday: return "expected Www HH:MM";
        case lead_part::day: return "expected DD HH:MM";
        case lead_part::none: break;
    }
    return "expected HH:MM";
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or two decimal digits at pos; -1 when there is none.
int read_number(std::string_view s, std::size_t& pos) {
    // -1 marks "no digit yet" and keeps a missing number apart from a real 0. For "08" the value
    // goes -1, 0, 8. A third digit is left at pos, so "123:00" yields 12 and then fails on the
    // missing colon.
    int value = -1;
    for (int n = 0; n < 2 && pos < s.size() && is_digit(s[pos]); ++n, ++pos) {
        value = (value < 0 ? 0 : value * 10) + (s[pos] - '0');
    }
    return value;
}

// Length of the run of white space (any Unicode space) at the start of s.
std::size_t space_run(std::string_view s) {
    const std::string_view rest = trim(s);
    // With nothing but white space there is no first character to measure to, so the whole length
    // is the run.
    if (rest.empty()) return s.size();
    return static_cast<std::size_t>(rest.data() - s.data());
}

// Parses "H:M", "Www H:M" or "D H:M" with one or two digits per number and
// any run of white space after the lead. Returns the reason of a failure, or
// an empty text.
std::string parse_clock(std::string_view s, lead_part lead, clock_time& out) {
    std::size_t pos = 0;
    if (lead == lead_part::weekday) {
        if (s.size() < 3) return std::string(format_text(lead));
        // Letters are checked before the name is looked up, so "12 08:00" is reported as a wrong
        // format and only something like "abc 08:00" as an unknown weekday.
        for (std::size_t i = 0; i < 3; ++i) {
            const char c = s[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::string(format_text(lead));
        }
        const std::string name = ascii_lower(s.substr(0, 3));
        const auto it = std::find(WEEKDAYS.begin(), WEEKDAYS.end(), name);
        if (it == WEEKDAYS.end()) return "unknown weekday " + std::string(s.substr(0, 3));
        out.lead = static_cast<int>(it - WEEKDAYS.begin());
        pos = 3;
    } else if (lead == lead_part::day) {
        out.lead = read_number(s, pos);
        if (out.lead < 0) return std::string(format_text(lead));
    }
    if (lead != lead_part::none) {
        // At least one blank must follow the lead. This also turns away longer names: in "tuesday
        // 08:00" the character after "tue" is not a blank.
        const std::size_t blank = space_run(s.substr(pos));
        if (blank == 0) return std::string(format_text(lead));
        pos += blank;
    }
    out.hour = read_number(s, pos);
    // The bounds test has to come before s[pos], because the text may end right after the hour.
    if (out.hour < 0 || pos >= s.size() || s[pos] != ':') return std::string(format_text(lead));
    ++pos;
    out.minute = read_number(s, pos);
    if (out.minute < 0) return std::string(format_text(lead));
    // The form is settled before the ranges below, so "25:7x" is reported for its trailing
    // character and not for its hour.
    if (pos != s.size()) return "trailing characters";
    // time_seconds subtracts 1 from the day, so a day 0 let through here would give a slot before
    // the start of the month.
    if (lead == lead_part::day && (out.lead < 1 || out.lead > 31)) return "day not from 1 to 31";
    if (out.hour > 23) return "hour above 23";
    if (out.minute > 59) return "minute above 59";
    return {};
}

std::int64_t hm_seconds(const clock_time& c) { return 3600 * std::int64_t{c.hour} + 60 * std::int64_t{c.minute}; }

// Seconds of a time after the start of the period of kind.
std::int64_t time_seconds(sched_kind kind, const clock_time& c) {
    // Weekdays count from 0 and days of the month from 1, hence the subtraction in the monthly
    // case: "tue 08:00" and day "2 08:00" both become 86400 + 28800 = 115200.
    switch (kind) {
        case sched_kind::weekly: return 86400 * std::int64_t{c.lead} + hm_seconds(c);
        case sched_kind::monthly: return 86400 * std::int64_t{c.lead - 1} + hm_seconds(c);
        case sched_kind::daily: break;
    }
    return hm_seconds(c);
}

lead_part time_lead(sched_kind kind) {
    switch (kind) {
        case sched_kind::weekly: return lead_part::weekday;
        case sched_kind::monthly: return lead_part::day;
        case sched_kind::daily: break;
    }
    return lead_part::none;
}

bool on_half_hour(const clock_time& c) { return c.minute == 0 || c.minute == 30; }

// A whole number with an optional sign; values beyond 64 bits saturate, which
// keeps their meaning for a repeat count (limited to the period anyway).
std::optional<std::int64_t> parse_count(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign with no digits after it is rejected here as well.
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    for (const char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const int d = c - '0';
        // The test is rearranged so that value * 10 + d is never computed when it would overflow.
        // Once value is top it stays top, whatever digits follow.
        value = value > (top - d) / 10 ? top : value * 10 + d;
    }
    // Negating cannot overflow, since value is at most top and -top is representable.
    return negative ? -value : value;
}

// A real number in plain decimal or exponent notation with an optional sign.
static std::optional<double> parse_real(std::string_view s) {
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !(is_digit(s[0]) || s[0] == '.' || s[0] == '-')) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be used up, so "3.6V" is no number. The finite test catches "-inf",
    // which gets past the first-character check above.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value + 0.0;  // no negative zero
}

// Leaves sched empty, which is what makes ok() false. args must be in the order of the
// placeholders in the reason's pattern.
sched_result reject(std::variant<sched_own_text, sched_key> reason, std::vector<std::string> args = {}) {
    sched_result r;
    r.finding = {reason, std::move(args)};
    return r;
}

sched_result accept(compiled_sched rec) {
    sched_result r;
    r.sched.emplace(std::move(rec));
    return r;
}

// Needs at least three items, the third beginning with "+"; valid_sched checks both. "daily,
// 07:30, +02:00*3" compiles to start 27000, interval 7200, count 3 and period 86400.
sched_result compile_repeat(sched_kind kind, std::span<const std::string> items, bool sched30) {
    const std::string& first = items[1];
    const std::string& second = items[2];
    clock_time start;
    if (auto why = parse_clock(first, time_lead(kind), start); !why.empty()) {
        return reject(sched_own::x002, {first, why});
    }
    // The start entry has been parsed by now, so a monthly line with a malformed start is reported
    // for that and not for its form.
    if (kind == sched_kind::monthly) return reject(sched_msg::m001);

    const auto parts = split(std::string_view(second).substr(1), '*');
    // Exactly one "*" is required: "+02:00" and "+02:00*3*4" are both refused here.
    if (parts.size() != 2) return reject(sched_msg::m002, {second});
    const std::string step_text(parts[0]);
    // A weekly interval is led by a day number, unlike the weekly start, which is led by a weekday
    // name.
    const lead_part step_lead = kind == sched_kind::weekly ? lead_part::day : lead_part::none;
    clock_time step;
    if (auto why = parse_clock(step_text, step_lead, step); !why.empty()) {
        return reject(sched_own::x003, {second, why});
    }

    const std::string_view count_text = trim(parts[1]);
    std::int64_t count = -1;
    if (count_text != "?") {
        const auto parsed = parse_count(count_text);
        if (!parsed) return reject(sched_own::x004, {second});
        if (*parsed == 0) return reject(sched_msg::m003);
        count = *parsed;
    }
    // "?" and negative counts mean "to the end of the period". The number put in is that of all
    // half hours or minutes in the period (48 or 1440 a day, 336 or 10080 a week). No shorter
    // interval can be written, so eval_repeat, which takes the smaller of count and what fits, is
    // limited by the period alone.
    if (count < 0) count = (sched30 ? 48 : 1440) * (kind == sched_kind::weekly ? 7 : 1);

    if (sched30 && !on_half_hour(start)) return reject(sched_msg::m004, {first});
    if (sched30 && !on_half_hour(step)) return reject(sched_msg::m004, {step_text});

    std::int64_t interval = hm_seconds(step);
    // Day 1 stands for no whole day: "1 02:00" is 7200 s and "3 00:00" is 172800 s. The remainder
    // wraps day 8 back to day 1, which keeps the interval below one week.
    if (kind == sched_kind::weekly) interval += 86400 * ((step.lead - 1) % 7);
    // eval_repeat throws on an interval of 0, so such a line must not get past the compiler. "1
    // 00:00" and "8 00:00" in a weekly line both end here.
    if (interval == 0) return reject(sched_msg::m005);
    const std::int64_t period = kind == sched_kind::weekly ? 604800 : 86400;

    compiled_sched rec;
    rec.sched_type = kind;
    rec.sched_form = sched_shape::repeat;
    // The order is fixed, as start(), interval(), count() and period() read by position. The start
    // is below the period, as eval_repeat demands: the latest weekly one, "sun 23:59", is 604740.
    rec.sched = {time_seconds(kind, start), interval, count, period};
    if (sched30) {
        // Empty items, as left by trailing commas, are tolerated; any other item after the
        // interval is refused.
        for (std::size_t i = 3; i < items.size(); ++i) {
            if (!items[i].empty()) return reject(sched_msg::m006);
        }
    } else if (const auto thrsh = parse_real(items.back()); thrsh && *thrsh >= 0.0 && *thrsh <= 5.0) {
        // Only the last item can turn continuous mode on. If it is empty, not a number or outside
        // 0 to 5, the line is still accepted, with the flag off and the default threshold. In a
        // line without further items the last one is the interval entry, whose colon keeps it from
        // being read as a number.
        rec.cont_flag.store(true);
        rec.cont_thrsh = *thrsh;
    }
    return accept(std::move(rec));
}

sched_result compile_definite(sched_kind kind, std::span<const std::string> items, bool sched30) {
    std::vector<std::int64_t> slots;
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::string& entry = items[i];
        // Empty entries are skipped, so doubled or trailing commas do no harm; a line with nothing
        // else fails the slots.empty() test below.
        if (entry.empty()) continue;
        clock_time c;
        if (auto why = parse_clock(entry, time_lead(kind), c); !why.empty()) {
            return reject(sched_own::x002, {entry, why});
        }
        if (sched30 && !on_half_hour(c)) return reject(sched_msg::m004, {entry});
        slots.push_back(time_seconds(kind, c));
    }
    if (slots.empty()) return reject(sched_msg::m007);
    // The evaluation takes the element after the nearest slot as the next wake-up, so slots must
    // ascend without repeats; a duplicate would make next equal to now. "08:00, 07:30, 8:00"
    // becomes 27000, 28800.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());

    compiled_sched rec;
    rec.sched_type = kind;
    rec.sched_form = sched_shape::definite;
    rec.sched = std::move(slots);
    return accept(std::move(rec));
}

}  // namespace detail

std::string_view to_text(sched_kind kind) noexcept {
    switch (kind) {
        case sched_kind::weekly: return "weekly";
        case sched_kind::monthly: return "monthly";
        case sched_kind::daily: break;
    }
    return "daily";
}

std::string_view to_text(sched_shape shape) noexcept {
    return shape == sched_shape::repeat ? "repeat" : "definite";
}

// Written out because std::atomic cannot be copied. Declaring it also means there is no implicit
// move, so std::move on a record copies its vector too.
compiled_sched::compiled_sched(const compiled_sched& other)
    : sched_type(other.sched_type),
      sched_form(other.sched_form),
      sched(other.sched),
      cont_flag(other.cont_flag.load()),
      cont_thrsh(other.cont_thrsh) {}

compiled_sched& compiled_sched::operator=(const compiled_sched& other) {
    if (this != &other) {
        sched_type = other.sched_type;
        sched_form = other.sched_form;
        sched = other.sched;
        // Only the flag is handed over atomically. The other fields are plain, so no other thread
        // may use the target during an assignment.
        cont_flag.store(other.cont_flag.load());
        cont_thrsh = other.cont_thrsh;
    }
    return *this;
}

std::string sched_text(const compiled_sched& rec) {
    std::string out(to_text(rec.sched_type));
    out += ' ';
    out += to_text(rec.sched_form);
    out += " [";
    for (std::size_t i = 0; i < rec.sched.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(rec.sched[i]);
    }
    out += ']';
    if (rec.sched_form == sched_shape::repeat) {
        out += rec.cont_flag.load() ? " cont_flag=True" : " cont_flag=False";
        out += " cont_thrsh=" + real_text(rec.cont_thrsh);
    }
    return out;
}

std::string_view sched_finding::key() const {
    if (const auto* own = std::get_if<sched_own_text>(&reason)) return own->key;
    return std::get<sched_key>(reason).name();
}

std::string sched_message(const lang_texts& tx, const sched_finding& finding) {
    std::string_view pattern;
    if (const auto* own = std::get_if<sched_own_text>(&finding.reason)) {
        pattern = own->text;
    } else {
        pattern = tx.sched[std::get<sched_key>(finding.reason)];
    }
    const auto& a = finding.args;
    // The compile functions pass at most two arguments; further ones would be ignored here.
    switch (a.size()) {
        case 0: return fill(pattern, {});
        case 1: return fill(pattern, {a[0]});
        default: return fill(pattern, {a[0], a[1]});
    }
}

sched_result valid_sched(std::span<const std::string> items, bool sched30) {
    try {
        // The checks run from general to specific: no type at all, then an unknown type, then too
        // few entries. A lone "hourly" is therefore reported as an unknown type.
        if (items.empty()) return detail::reject(sched_own::x001);
        const std::string type = ascii_lower(items[0]);
        sched_kind kind;
        if (type == "daily") {
            kind = sched_kind::daily;
        } else if (type == "weekly") {
            kind = sched_kind::weekly;
        } else if (type == "monthly") {
            kind = sched_kind::monthly;
        } else {
            return detail::reject(sched_msg::m000, {items[0]});
        }
        if (items.size() < 3) return detail::reject(sched_own::x001);
        // Only entry 2 decides the form. A "+" in a later entry goes to compile_definite, which
        // rejects it as an invalid time.
        if (!items[2].empty() && items[2][0] == '+') return detail::compile_repeat(kind, items, sched30);
        return detail::compile_definite(kind, items, sched30);
    } catch (const std::exception&) {
        // Only an allocation failure can land here; the line is rejected
        // rather than failing the whole load.
        return detail::reject(sched_own::x005);
    }
}

sched_line_items split_sched_line(std::string_view line) {
    sched_line_items out;
    out.text = uncommented(line);
    if (out.text.empty() || out.text == UTF8BOM) return out;
    // Empty items are kept so that positions hold. The items are copies, but out.text still points
    // into line and must not outlive it.
    for (const auto item : split(out.text, ',')) out.items.emplace_back(trim(item));
    return out;
}

namespace detail {

std::string line_number_text(std::size_t n) {
    std::string s = std::to_string(n);
    // The size test keeps the unsigned subtraction from wrapping round for numbers of four or more
    // digits.
    if (s.size() < 3) s.insert(0, 3 - s.size(), ' ');
    return s;
}

}  // namespace detail

// The error list is written twice: with the title alone before compiling, and with title and
// findings at the end. For a node or the default, a later valid line replaces an earlier one,
// while a later rejected line leaves the earlier one in force.
sched_table load_sched(file_env& fs, const lang_texts& tx, const std::filesystem::path& tsrn_root,
                       const std::map<std::string, std::string>& ids,
                       const std::filesystem::path& sched_error, bool verbose, bool sched30,
                       std::ostream& echo, load_findings* found) {
    sched_table out;
    out.ids = ids;

    // A denied error list does not stop the compilation: the schedules are
    // still needed, only their findings cannot be shown.
    const bool listed = guarded(verbose, [&] { write_text_file(fs, sched_error, REPORT_TITLE, true); });

    std::string bytes;
    const bool read = guarded(verbose, [&] { bytes = read_file_bytes(fs, tsrn_root / "schedule.conf"); });
    // Stands in when the caller passes no found, so that the code below can add findings without
    // testing for null.
    load_findings own;
    load_findings& f = found != nullptr ? *found : own;
    // The list's line, and the finding with what the list leaves out.
    const auto finding = [&](std::size_t n, const sched_finding& why) {
        const std::string text = sched_message(tx, why);
        // The added hint goes only into the finding; the returned line for the error list stays as
        // the catalogue has it.
        const std::string detail = why.key() == "m000" ? " (the types are daily, weekly and monthly)" : "";
        f.add("schedule.conf", static_cast<long long>(n), text + detail, sched_error);
        return std::to_string(n) + ", " + text + "\n";
    };

    std::string findings;
    if (read) {
        // Left in place, the mark would become part of the first line's tag, which would then
        // match neither "*" nor a node.
        if (bytes.starts_with(UTF8BOM)) bytes.erase(0, UTF8BOM.size());
        // This needs the raw bytes, since the lossy decoding on the next line no longer shows
        // which ones were invalid.
        add_undecodable(f, "schedule.conf", split_lines(bytes));
        const auto lines = split_lines(decode_utf8_lossy(bytes));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Counted before blank and comment lines are skipped, so n is the line's number in the
            // file.
            const std::size_t n = i + 1;
            const sched_line_items split_line = split_sched_line(lines[i]);
            if (split_line.items.empty()) continue;
            const std::string_view line = split_line.text;
            if (verbose) echo << detail::line_number_text(n) << ": " << line << '\n';

            const std::vector<std::string>& items = split_line.items;
            const std::string& tag = items[0];
            const bool is_default = tag == "*";
            const auto node = ids.find(tag);
            if (!is_default && node == ids.end()) {
                const std::string line_text = fill(tx.conf[conf_msg::m027], {static_cast<long long>(n), tag});
                findings += line_text;
                std::string_view shown = line_text;
                // The finding carries the line number in a field of its own, so a leading "n, "
                // and the final line breaks are taken off the message.
                const std::string head = std::to_string(n) + ", ";
                if (shown.starts_with(head)) shown.remove_prefix(head.size());
                while (shown.ends_with('\n')) shown.remove_suffix(1);
                f.add("schedule.conf", static_cast<long long>(n),
                      std::string(shown) + " (no line of tags.conf has the tag " + tag + ")", sched_error);
                continue;
            }
            // The tag is cut off because valid_sched starts at the type. A line with only a tag
            // gives an empty span and is rejected as having too few elements.
            sched_result r = valid_sched(std::span<const std::string>(items).subspan(1), sched30);
            if (!r.ok()) {
                findings += finding(n, r.finding);
                continue;
            }
            if (verbose) {
                echo << tag << ' ' << (is_default ? std::string("(default)") : node->second) << ' '
                     << sched_text(*r.sched) << '\n';
            }
            if (is_default) {
                out.def_sched = std::move(r.sched);
                out.txt_def_sched = std::string(line);
            } else {
                // Keyed by node ID, not by tag, because get_sched_by_id and the other lookups
                // search by ID.
                out.sched.insert_or_assign(node->second, std::move(*r.sched));
                out.txt_sched.insert_or_assign(node->second, std::string(line));
            }
        }
    }

    // Skipped when the first write was denied. Otherwise the title is written again, since this
    // text replaces the whole list.
    if (listed) {
        guarded(verbose, [&] { write_text_file(fs, sched_error, std::string(REPORT_TITLE) + findings, true); });
    }
    // Checked last, so the error list already holds the reasons when the load fails. A denied
    // schedule.conf also ends here, as nothing was compiled.
    if (!out.def_sched) throw no_default_schedule();
    return out;
}

}  // namespace tsn
