/*
 * Loads the station's parameters from app_root.conf and an optional debug.conf, checks them and
 * serves them through typed getters. One table of names, kinds, defaults and rules drives the
 * parsing, the defaults and the messages. The constructor first reads the lines into explicit_ and
 * set_at_, then looks up each table name, and then checks web access and the application folder.
 * Later reads go through lookup, which prefers a value from the files to the default. Problems are
 * gathered as findings, and a rejected line throws only after the remaining lines have been
 * checked.
 */
#include "config/app_params.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/text.h"
#include "common/file_env.h"
#include "common/file_error.h"
#include "common/text_file.h"
#include "config/messages.h"
#include "platform/files.h"

namespace tsn {
namespace detail {

namespace fs = std::filesystem;

// How a parameter's value is checked and stored.
enum class param_rule {
    any_text,      // trimmed text as written
    whole,         // whole number
    real,          // real number
    data_sync,     // on/off/off_app_only, or an obsolete number
    file_type,     // tsn/csv/summary_csv/summary_csv+tsn
    summary_csv,   // only "yes"; warns that the switch is obsolete
    only_yes,      // flag that can only be switched on
    only_disable,  // flag that can only be switched off
    words,         // blank-separated words
    listen,        // "off" or an IPv4 address and port
};

// Ties the published spec of a parameter to its checking rule. With min and max both left at 0 the
// number has no range, because the check applies only when min is below max.
struct param_row {
    param_spec spec;
    param_rule rule;
    long long min = 0;  // range of a range-limited whole number (min < max)
    long long max = 0;
};

const std::vector<param_row>& rows() {
    using V = param_value;
    // A row with std::nullopt is a required parameter, as nothing can stand in for it. The type
    // inside V must be the one the parameter's getter asks for, since value_of does not convert: a
    // whole number needs the LL suffix, a text an explicit std::string. A new row also needs a
    // rule that convert and allowed_text both handle.
    static const std::vector<param_row> table = {
        {{"app_root", param_kind::text, std::nullopt}, param_rule::any_text},
        {{"data_gen", param_kind::whole, std::nullopt}, param_rule::whole},
        {{"data_sync", param_kind::text, V{std::string("on")}}, param_rule::data_sync},
        {{"file_type", param_kind::text, V{std::string("csv")}}, param_rule::file_type},
        {{"summary_csv", param_kind::flag, V{false}}, param_rule::summary_csv},
        {{"sched30", param_kind::flag, V{true}}, param_rule::only_disable},
        {{"sched_offset", param_kind::whole, V{10LL}}, param_rule::whole, 0, 60},
        {{"k_clk_dly", param_kind::real, V{-1.0}}, param_rule::real},
        {{"use_init_us", param_kind::whole, V{1LL}}, param_rule::whole},
        {{"awth_min_sec", param_kind::whole, V{60LL}}, param_rule::whole},
        {{"awth_max_sec", param_kind::whole, V{3600LL}}, param_rule::whole},
        {{"awth_intvl_ratio", param_kind::real, V{0.1}}, param_rule::real},
        {{"clk_adj_max", param_kind::real, V{1.1}}, param_rule::real},
        {{"clk_adj_min", param_kind::real, V{0.9}}, param_rule::real},
        {{"conf_reload", param_kind::list, V{std::vector<std::string>{"15", "45"}}}, param_rule::words},
        {{"verbose", param_kind::flag, V{false}}, param_rule::only_yes},
        {{"conlog", param_kind::flag, V{false}}, param_rule::only_yes},
        {{"tdump", param_kind::flag, V{false}}, param_rule::only_yes},
        {{"lowbatt", param_kind::real, V{2.55}}, param_rule::real},
        {{"save_all", param_kind::flag, V{false}}, param_rule::only_yes},
        {{"clkcal_minute", param_kind::whole, V{3LL}}, param_rule::whole, 1, 1440},
        {{"session_max", param_kind::whole, V{30LL}}, param_rule::whole, 5, 3600},
        {{"http_listen", param_kind::text, V{std::string("127.0.0.1:14680")}}, param_rule::listen},
        {{"http_token_file", param_kind::text, V{std::string()}}, param_rule::any_text},
        {{"history_days", param_kind::whole, V{0LL}}, param_rule::whole, 0, 1000000},
    };
    return table;
}

// Compares exactly, so the caller passes the name in lower case. The pointer stays valid because
// the table is static and constant; nullptr means an unknown name.
const param_row* find_row(std::string_view name) {
    for (const auto& r : rows()) {
        if (name == r.spec.name) return &r;
    }
    return nullptr;
}

// The parameter names in ascending order.
const std::vector<std::string>& sorted_names() {
    // Built on first use; the language guarantees that concurrent first calls initialise it once.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& r : rows()) v.emplace_back(r.spec.name);
        std::sort(v.begin(), v.end());
        return v;
    }();
    return names;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal whole number with an optional sign.
std::optional<long long> parse_whole(std::string_view s) {
    // std::from_chars does not accept a leading plus, so one is removed here; a second one is
    // rejected below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    long long v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must reach the end of the text, which rejects "12a"; a number too large for
    // long long sets ec.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Decimal real number with an optional sign, fraction and exponent ("2.55",
// "-1", ".5", "1e-3"); values within the range of a double only.
static std::optional<double> parse_real(std::string_view s) {
    // The shape is scanned by hand first because std::from_chars would also take words such as
    // "inf" and "nan".
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
    // "-" do not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // Needed for std::from_chars, which rejects a plus. The scan above has already ruled out a
    // second sign.
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // Beyond the range of a double either way (1e999, 1e-999) is no usable setting.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Splits at ASCII blanks, and then trims each word to drop Unicode spaces at its ends. A word made
// up of such spaces alone disappears, while one in the middle of a word stays part of it. Blank
// input gives an empty list.
std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        if (i > start) {
            const std::string_view w = trim(s.substr(start, i - start));
            if (!w.empty()) out.emplace_back(w);
        }
    }
    return out;
}

// The parameter files as lines of bytes: split at LF, CR LF or CR.
std::vector<std::string_view> byte_lines(std::string_view bytes) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n' && bytes[i] != '\r') continue;
        out.push_back(bytes.substr(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise count as a further, empty line
        // and shift the line numbers after it.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < bytes.size()) out.push_back(bytes.substr(start));
    return out;
}

std::vector<std::string> line_texts(std::string_view bytes) {
    std::vector<std::string> out;
    for (const std::string_view line : byte_lines(bytes)) out.emplace_back(line);
    return out;
}

double mtime_seconds(file_env& env, const fs::path& p) {
    const auto st = env.stat(p);
    // An absent file has no time to report, so the empty stat result is turned into a "no such
    // file" error.
    if (!st) throw_file_error("cannot get file time", p, ENOENT);
    // Seconds and nanoseconds are added as whole numbers, and only the sum is converted to a
    // double.
    const auto since = std::chrono::seconds(st->mtime.tv_sec) + std::chrono::nanoseconds(st->mtime.tv_nsec);
    return std::chrono::duration<double>(since).count();
}

// Checks one line (comment cut off, trimmed, not empty) and gives the
// parameter's name and value; throws param_error or param_number_error for a
// rejected line. Obsolete settings add their warning keys to warnings.
class line_parser {
public:
    // Keeps a reference, so the vector must outlive the parser. Warnings added before a throw
    // remain in it.
    explicit line_parser(std::vector<conf_key>& warnings) : warnings_(warnings) {}

    // Uses the first two comma-separated items and passes over further ones, which
    // parse_param_line reports as extra. The name is lower-cased to match the table, while error
    // messages quote the line as it was given.
    std::pair<std::string, param_value> parse(const std::string& line) {
        const std::vector<std::string_view> items = split(line, ',');
        if (items.size() < 2) throw param_error("Not enough items which should be 2: " + line);
        std::string key = ascii_lower(trim(items[0]));
        const std::string_view value = trim(items[1]);
        const param_row* row = find_row(key);
        if (row == nullptr) throw param_error("Invalid parameter " + line);
        param_value v = convert(*row, value, line);
        return {std::move(key), std::move(v)};
    }

private:
    [[noreturn]] static void invalid(const std::string& line) {
        throw param_error("Invalid value for the parameter " + line);
    }

    void warn_obsolete(conf_key key) { warnings_.push_back(key); }

    param_value convert(const param_row& row, std::string_view value, const std::string& line) {
        // Keywords are compared in lower case; any_text, words and listen addresses work from
        // value, so free text keeps its case.
        const std::string low = ascii_lower(value);
        switch (row.rule) {
            case param_rule::any_text:
                return std::string(value);
            case param_rule::whole: {
                const auto v = parse_whole(value);
                if (!v) throw param_number_error("Not a whole number for the parameter " + line);
                // Both ends belong to the range: sched_offset takes 0 and 60 and rejects 61.
                // Falling outside is an invalid value, not a number error, so it throws
                // param_error.
                if (row.min < row.max && (*v < row.min || *v > row.max)) invalid(line);
                return *v;
            }
            case param_rule::real: {
                const auto v = parse_real(value);
                if (!v) throw param_number_error("Not a real number for the parameter " + line);
                return *v;
            }
            case param_rule::data_sync: {
                if (low == "on" || low == "off" || low == "off_app_only") return low;
                // A number is still taken in place of a keyword: 0 means "off" and any other whole
                // number "on", so "2" is stored as "on" together with a warning.
                const auto v = parse_whole(value);
                if (!v) invalid(line);
                warn_obsolete(conf_msg::m028);
                return std::string(*v == 0 ? "off" : "on");
            }
            case param_rule::file_type:
                if (low == "tsn" || low == "csv" || low == "summary_csv" || low == "summary_csv+tsn") return low;
                invalid(line);
            case param_rule::summary_csv:
                // Recorded before the value is checked, so a rejected line carries the warning
                // too.
                warn_obsolete(conf_msg::m029);
                if (low == "yes") return true;
                invalid(line);
            case param_rule::only_yes:
                if (low == "yes") return true;
                invalid(line);
            // Such a switch starts as true and the one accepted word turns it off; writing "yes"
            // is an error, not a way to confirm the default.
            case param_rule::only_disable:
                if (low == "disable") return false;
                invalid(line);
            case param_rule::words:
                return words_of(value);
            case param_rule::listen:
                if (low == "off") return low;
                if (const auto at = parse_listen_address(value)) return at->host + ":" + std::to_string(at->port);
                invalid(line);
        }
        // The cases above either return or throw; this covers a rule value without a case, so that
        // the function cannot run off its end.
        invalid(line);
    }

    std::vector<conf_key>& warnings_;
};

// An obsolete-setting warning on the console, set off by blank lines.
void show_warning(const console_sink& out, const console_styles& style, std::string_view text) {
    out("");
    out(style.paint(tone::blfg, text));
    out("");
}

// Writes by length because a view need not end in NUL, and flushes so that the line shows at once
// even when stdout is a pipe or a file.
void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// What a parameter takes, for the finding of a rejected value; empty for
// one that takes any text.
std::string allowed_text(const param_row& row) {
    switch (row.rule) {
        case param_rule::whole:
            if (row.min < row.max) {
                return "a whole number from " + std::to_string(row.min) + " to " + std::to_string(row.max);
            }
            return "a whole number";
        case param_rule::real:
            return "a number such as 2.55";
        case param_rule::data_sync:
            return "on, off, off_app_only";
        case param_rule::file_type:
            return "tsn, csv, summary_csv, summary_csv+tsn";
        case param_rule::summary_csv:
        case param_rule::only_yes:
            return "yes; leave the line out for no";
        case param_rule::only_disable:
            return "disable; leave the line out to keep it on";
        case param_rule::listen:
            return "off, or an IPv4 address and port such as 127.0.0.1:14680";
        case param_rule::any_text:
        case param_rule::words:
            break;
    }
    return {};
}

// Where a line of the parameter bytes (app_root.conf, then debug.conf
// appended) stands: the file it begins in and its line number there.
struct line_place {
    std::string file;
    long long line;
};

std::vector<line_place> line_places(const std::vector<std::string_view>& lines, const char* bytes_begin,
                                    std::size_t main_size) {
    std::vector<line_place> out;
    long long in_debug = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto offset = static_cast<std::size_t>(lines[i].data() - bytes_begin);
        if (offset < main_size) {
            out.push_back({"app_root.conf", static_cast<long long>(i + 1)});
        } else {
            out.push_back({std::string(PRIV_DIR) + "/debug.conf", ++in_debug});
        }
    }
    return out;
}

// The finding of a rejected line: its text, what the parameter takes, and
// for a first line that begins with a byte-order mark what to do about it.
std::string rejected_text(const param_line_result& r, std::string_view line_bytes, long long line) {
    std::string text = *r.error;
    if (!r.allowed.empty()) text += " (allowed: " + r.allowed + ")";
    // Line numbers start again at 1 for debug.conf, so the hint can appear for either file.
    if (line == 1 && line_bytes.starts_with(UTF8BOM)) {
        text += "; the file begins with a byte-order mark (bytes ef bb bf), which is read as part of its first "
                "line: save the file without it";
    }
    return text;
}

// The width counts code points: UTF-8 continuation bytes (10xxxxxx) are skipped. "verbose" padded
// to 17 gets ten blanks, and a longer text is returned uncut.
std::string padded(std::string_view s, std::size_t width) {
    std::string out(s);
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    if (n < width) out.append(width - n, ' ');
    return out;
}

}  // namespace detail

// Checks one line without throwing for a rejected value: the outcome is a name with its value, or
// an error text, and warnings in either case. A blank or comment-only line gives a result with
// none of these, which read_lines passes over.
param_line_result parse_param_line(std::string_view line_bytes) {
    param_line_result r;
    const std::string raw = decode_utf8_lossy(line_bytes);
    const std::string line(uncommented(raw));
    if (line.empty()) return r;
    const std::vector<std::string_view> items = split(line, ',');
    // Looked up apart from the parser, because after a throw nothing else tells which parameter
    // the line named.
    const detail::param_row* row = detail::find_row(ascii_lower(trim(items[0])));
    try {
        auto [name, value] = detail::line_parser(r.warnings).parse(line);
        r.name = std::move(name);
        r.value = std::move(value);
        if (items.size() > 2) {
            // Everything behind the second comma is one remainder, further commas included:
            // "sched_offset, 10, 5, 6" has the value 10 and the extra "5, 6".
            const std::size_t second_comma = line.find(',', line.find(',') + 1);
            r.extra = std::string(trim(std::string_view(line).substr(second_comma + 1)));
        }
    } catch (const param_number_error& e) {
        r.error = e.what();
        // Remembers the kind of error, so that read_lines can later throw the same type again.
        r.not_a_number = true;
    } catch (const param_error& e) {
        r.error = e.what();
    }
    // Stays empty for an unknown name or a line without a value, where a list of permitted values
    // would not help.
    if (r.error && row != nullptr && items.size() >= 2) r.allowed = detail::allowed_text(*row);
    return r;
}

// Publishes the specs in table order without their rules and ranges.
const std::vector<param_spec>& param_table() {
    static const std::vector<param_spec> table = [] {
        std::vector<param_spec> t;
        for (const auto& r : detail::rows()) t.push_back(r.spec);
        return t;
    }();
    return table;
}

// Tries the alternatives in turn and treats what remains as a list. Flags read True or False, and
// the default of conf_reload reads ['15', '45']; quotes inside an item are not escaped.
std::string param_value_text(const param_value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return real_text(*d);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    std::string out = "[";
    const auto& list = std::get<std::vector<std::string>>(v);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += '\'' + list[i] + '\'';
    }
    return out + "]";
}

// Required parameters have no entry here, which is how lookup comes to fail for them when the
// files do not set them.
const std::map<std::string, param_value, std::less<>>& app_root_class::default_values() {
    static const std::map<std::string, param_value, std::less<>> defaults = [] {
        std::map<std::string, param_value, std::less<>> m;
        for (const auto& r : detail::rows()) {
            if (r.spec.default_value) m.emplace(r.spec.name, *r.spec.default_value);
        }
        return m;
    }();
    return defaults;
}

namespace {

// The special and test settings in force, set off by a blank line.
void show_special_settings(const app_root_class& ap, const console_sink& out, const console_styles& style,
                           bool verbose) {
    std::vector<std::string> special;
    if (ap.get_file_type() == "tsn") special.push_back(style.paint(tone::grbg, "** Special Setting: file_type tsn **"));
    if (ap.get_summary_csv()) special.push_back(style.paint(tone::grbg, "** Special Setting: summary_csv yes **"));
    if (!ap.get_sched30()) special.push_back(style.paint(tone::blfg, "** Test Setting: sched30 disabled **"));
    if (verbose) {
        special.push_back(
            style.paint(tone::blfg, "** Test Setting: sched_offset " + std::to_string(ap.get_sched_offset()) + " **"));
    }
    if (!special.empty()) {
        out("");
        for (const auto& s : special) out(s);
    }
}

}  // namespace

// The order matters: the lines are read first because every later step uses their values, and web
// access is checked before the folder, so that a rejected address does not leave a newly created
// folder behind. An exception at any step means that no object exists, but findings added to the
// caller's list until then remain.
app_root_class::app_root_class(file_env& env, const lang_texts& tx, const std::filesystem::path& tsrn_root,
                               console_sink out, app_folder folder, const console_styles& style, load_findings* found)
    : tsrn_root_(tsrn_root) {
    // An empty sink stands for the standard output, so the code below can call out without testing
    // it.
    if (!out) out = detail::print_line;
    // Takes the findings when the caller wants none, which spares a null test at each place that
    // adds one.
    load_findings own;
    load_findings& f = found != nullptr ? *found : own;
    read_lines(env, tx, out, style, f);

    // Every parameter is looked up once, in name order (the verbose list shows
    // them); this is where a missing required parameter fails.
    const bool verbose = get_verbose();
    if (verbose) out("List of parameters");
    for (const std::string& name : detail::sorted_names()) {
        // Runs with verbose off too, because the call itself throws for a required parameter that
        // was not set.
        const param_value& v = lookup(name);
        if (verbose) out("\t" + detail::padded(name, 17) + " " + param_value_text(v));
    }

    // Warnings about settings that have no effect.
    const auto reload = explicit_.find("conf_reload");
    // Tests for an explicit entry, so the default reload minutes do not cause the warning when
    // sched30 is disabled.
    if (verbose && reload != explicit_.end() && !std::get<std::vector<std::string>>(reload->second).empty() &&
        !get_sched30()) {
        out(style.paint(tone::blfg, tx.conf[conf_msg::m030]));
        out("");
        // The index cannot create an empty entry here: read_lines fills set_at_ and explicit_
        // together, and the name was found in explicit_.
        f.add(set_at_["conf_reload"].first, set_at_["conf_reload"].second, tx.conf[conf_msg::m030]);
    }
    // The switch has an effect only with file_type csv, as get_effective_file_type shows; with
    // another type the user is told so.
    if (is_explicit("summary_csv") && get_summary_csv() && get_file_type() != "csv") {
        out(style.paint(tone::blfg, tx.conf[conf_msg::m031]));
        out("");
        f.add(set_at_["summary_csv"].first, set_at_["summary_csv"].second, tx.conf[conf_msg::m031]);
    }

    check_http_access(f);
    check_app_folder(env, folder, f);
    show_special_settings(*this, out, style, verbose);
}

// Reads app_root.conf and debug.conf (its bytes appended) into the explicit
// values. Each line checked on its own, in file order: its warnings are shown
// first, and a later line for a name replaces an earlier one. A rejected line
// fails the construction once every line has been checked for found; the
// first one is the failure, and the warnings of the lines after it are not
// shown (they are findings all the same).
void app_root_class::read_lines(file_env& env, const lang_texts& tx, const console_sink& out,
                                const console_styles& style, load_findings& found) {
    namespace fs = std::filesystem;
    const fs::path main_file = tsrn_root_ / "app_root.conf";
    const fs::path debug_file = tsrn_root_ / PRIV_DIR / "debug.conf";
    std::string bytes = read_file_bytes(env, main_file);
    // Must be taken before debug.conf is appended, as line_places tells the two files apart by it.
    const std::size_t main_size = bytes.size();
    files_mtime_ = detail::mtime_seconds(env, main_file);
    // Each file is checked by itself before the bytes are joined, so the findings carry that
    // file's own line numbers.
    add_undecodable(found, "app_root.conf", detail::line_texts(bytes));
    // debug.conf is optional: its absence is no error, whereas reading a missing app_root.conf
    // fails above.
    if (env.stat(debug_file)) {
        const std::string debug = read_file_bytes(env, debug_file);
        add_undecodable(found, std::string(PRIV_DIR) + "/debug.conf", detail::line_texts(debug));
        bytes += debug;
        // The later of both times is kept, so a newer debug.conf moves it as well.
        files_mtime_ = std::max(files_mtime_, detail::mtime_seconds(env, debug_file));
    }

    // From here on bytes must not change: lines holds views into it, and a reallocation would
    // leave them dangling.
    const std::vector<std::string_view> lines = detail::byte_lines(bytes);
    const std::vector<detail::line_place> places = detail::line_places(lines, bytes.data(), main_size);
    std::optional<param_line_result> first_error;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const detail::line_place& at = places[i];
        param_line_result r = parse_param_line(lines[i]);
        for (const conf_key key : r.warnings) {
            if (!first_error) detail::show_warning(out, style, tx.conf[key]);
            found.add(at.file, at.line, tx.conf[key]);
        }
        if (r.error) {
            // Has to run before r is moved into first_error, since it reads the error text out of
            // r.
            found.add(at.file, at.line, detail::rejected_text(r, lines[i], at.line));
            if (!first_error) first_error = std::move(r);
            continue;
        }
        if (!r.extra.empty()) {
            // The value can be dereferenced because parse_param_line sets extra only after it has
            // stored a value. The message quotes the line without its comment.
            found.add(at.file, at.line,
                      std::string(uncommented(decode_utf8_lossy(lines[i]))) + ": more than two items; the value " +
                          param_value_text(*r.value) + " is taken and \"" + r.extra + "\" is ignored");
        }
        if (r.value) {
            // Copies the name before the next statement moves it away; in the reverse order the
            // place could be filed under an empty name.
            set_at_.insert_or_assign(r.name, std::make_pair(at.file, at.line));
            explicit_.insert_or_assign(std::move(r.name), std::move(*r.value));
        }
    }
    for (const param_spec& p : param_table()) {
        if (p.default_value || explicit_.count(p.name) != 0) continue;
        found.add("app_root.conf", 0,
                  "No parameter available for the name " + std::string(p.name) + " (a required parameter: add a line \"" +
                      detail::upper(p.name) + ", ...\")");
    }
    // Comes last so that the findings cover both files completely before the first rejected line
    // ends the construction.
    if (first_error) {
        if (first_error->not_a_number) throw param_number_error(*first_error->error);
        throw param_error(*first_error->error);
    }
}

// The web service answers on loopback only, unless a token guards it.
void app_root_class::check_http_access(load_findings& found) const {
    const std::optional<listen_address> at = get_http_listen();
    if (!at || loopback_host(at->host) || !get_http_token_file().empty()) return;
    const std::string text = "Invalid value for the parameter HTTP_LISTEN, " + at->host + ":" + std::to_string(at->port) +
                             ": an address other than loopback (127.x.x.x) needs HTTP_TOKEN_FILE";
    const auto it = set_at_.find("http_listen");
    found.add(it != set_at_.end() ? it->second.first : "app_root.conf", it != set_at_.end() ? it->second.second : 0, text);
    throw param_error(text);
}

// The application folder, made absolute against the working directory:
// created at start-up (a finding says so and where: a mistyped share path
// would otherwise become writes to the local disk), required to exist on a
// reload, and a folder either way.
void app_root_class::check_app_folder(file_env& env, app_folder folder, load_findings& found) {
    namespace fs = std::filesystem;
    // An empty app_root means the current working directory; a relative one is resolved against
    // it. The result is stored, so a later change of directory does not move it.
    app_root_abs_ = get_app_root().empty() ? fs::current_path() : fs::absolute(app_root_path());
    if (folder == app_folder::create) {
        // The test must precede the creation, after which the folder would exist and the finding
        // could not be made.
        if (!env.stat(app_root_abs_)) {
            // app_root is required and the constructor has already looked it up, so its entry in
            // set_at_ exists.
            const auto& [file, line] = set_at_["app_root"];
            found.add(file, line,
                      "the application folder " + platform::path_text(app_root_abs_) +
                          " (APP_ROOT) does not exist: a start creates it with all missing parents; if APP_ROOT names "
                          "a share, mount it first, else correct APP_ROOT if it is mistyped");
        }
        env.create_folders(app_root_abs_);
    }
    // Asked afresh after a possible creation. On a reload this is the only test, and it tells a
    // missing path from one that is something other than a folder.
    if (const auto st = env.stat(app_root_abs_); !st || st->type != fs::file_type::directory) {
        if (!st) {
            throw fs::filesystem_error("Application folder is missing", app_root_abs_,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        throw fs::filesystem_error("Application folder is not a folder", app_root_abs_,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

// Ignores ASCII case in the name and prefers an explicit value to the default. The reference
// points into explicit_ or the static defaults, so one to an explicit value must not outlive the
// object. A name in neither map throws param_error: an unknown name, or a required parameter that
// was not set.
const param_value& app_root_class::lookup(std::string_view name) const {
    const std::string key = ascii_lower(name);
    if (const auto it = explicit_.find(key); it != explicit_.end()) return it->second;
    const auto& defaults = default_values();
    if (const auto it = defaults.find(key); it != defaults.end()) return it->second;
    throw param_error("No parameter available for the name " + std::string(name));
}

// Returns a copy, which stays usable independently of the object.
param_value app_root_class::get(std::string_view name) const { return lookup(name); }

// True for a line that repeats the default value too, since the test is about presence and not
// about the value.
bool app_root_class::is_explicit(std::string_view name) const {
    return explicit_.find(ascii_lower(name)) != explicit_.end();
}

// T must be exactly the alternative stored for the name, as std::get throws
// std::bad_variant_access for another one. The getters below therefore have to match their table
// rows in both name and type.
template <class T>
const T& app_root_class::value_of(std::string_view name) const {
    return std::get<T>(lookup(name));
}

const std::string& app_root_class::get_app_root() const { return value_of<std::string>("app_root"); }
std::filesystem::path app_root_class::app_root_path() const { return platform::path_of_text(get_app_root()); }
long long app_root_class::get_data_gen() const { return value_of<long long>("data_gen"); }
const std::string& app_root_class::get_data_sync() const { return value_of<std::string>("data_sync"); }
const std::string& app_root_class::get_file_type() const { return value_of<std::string>("file_type"); }
bool app_root_class::get_summary_csv() const { return value_of<bool>("summary_csv"); }
bool app_root_class::get_sched30() const { return value_of<bool>("sched30"); }
long long app_root_class::get_sched_offset() const { return value_of<long long>("sched_offset"); }
double app_root_class::get_k_clk_dly() const { return value_of<double>("k_clk_dly"); }
long long app_root_class::get_use_init_us() const { return value_of<long long>("use_init_us"); }
long long app_root_class::get_awth_min_sec() const { return value_of<long long>("awth_min_sec"); }
long long app_root_class::get_awth_max_sec() const { return value_of<long long>("awth_max_sec"); }
double app_root_class::get_awth_intvl_ratio() const { return value_of<double>("awth_intvl_ratio"); }
double app_root_class::get_clk_adj_max() const { return value_of<double>("clk_adj_max"); }
double app_root_class::get_clk_adj_min() const { return value_of<double>("clk_adj_min"); }
const std::vector<std::string>& app_root_class::get_conf_reload() const {
    return value_of<std::vector<std::string>>("conf_reload");
}
bool app_root_class::get_verbose() const { return value_of<bool>("verbose"); }
bool app_root_class::get_conlog_flag() const { return value_of<bool>("conlog"); }
bool app_root_class::get_tdump() const { return value_of<bool>("tdump"); }
double app_root_class::get_lowbatt() const { return value_of<double>("lowbatt"); }
bool app_root_class::get_save_all() const { return value_of<bool>("save_all"); }
long long app_root_class::get_clkcal_minute() const { return value_of<long long>("clkcal_minute"); }
long long app_root_class::get_session_max() const { return value_of<long long>("session_max"); }
// The value "off" has no colon, so the parser returns nothing, and an empty result means that the
// service is switched off.
std::optional<listen_address> app_root_class::get_http_listen() const {
    return parse_listen_address(value_of<std::string>("http_listen"));
}
const std::string& app_root_class::get_http_token_file() const { return value_of<std::string>("http_token_file"); }
// A relative name is resolved against tsrn_root_, not against the working directory as app_root
// is. Without a token file the path is empty.
std::filesystem::path app_root_class::http_token_path() const {
    const std::string& file = get_http_token_file();
    if (file.empty()) return {};
    const std::filesystem::path p = platform::path_of_text(file);
    return p.is_absolute() ? p : tsrn_root_ / p;
}

// Accepts a dotted IPv4 address and a port from 1 to 65535, and nothing else: host names, IPv6
// addresses and a missing port give an empty result. It serves both the check of the configured
// value and get_http_listen.
std::optional<listen_address> parse_listen_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::optional<long long> port = detail::parse_whole(text.substr(colon + 1));
    // parse_whole drops a leading plus, so the sign is looked for in the original text. That read
    // stays in range because an empty port has already failed the first test.
    if (!port || *port < 1 || *port > 65535 || text[colon + 1] == '+') return std::nullopt;
    // Four decimal parts of 0 to 255, no sign, no leading zero.
    const std::vector<std::string_view> parts = split(host, '.');
    if (parts.size() != 4) return std::nullopt;
    for (const std::string_view part : parts) {
        // A single "0" passes, "01" does not. The limit of three characters, together with the
        // digit test below, also keeps std::stoi from throwing.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        if (std::stoi(std::string(part)) > 255) return std::nullopt;
    }
    return listen_address{std::string(host), static_cast<std::uint16_t>(*port)};
}

// Compares the text alone and resolves nothing, so "localhost" is not recognised. It is meant for
// a host that parse_listen_address has already accepted.
bool loopback_host(std::string_view host) noexcept { return host.starts_with("127."); }
long long app_root_class::get_history_days() const { return value_of<long long>("history_days"); }

const std::string& app_root_class::get_effective_file_type() const {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string summary = "summary_csv";
    // summary_csv yes turns csv into "summary_csv"; a file_type of tsn, for example, is returned
    // as set.
    if (get_summary_csv() && get_file_type() == "csv") return summary;
    return get_file_type();
}

// Gives no path when conlog is off. Otherwise it creates the private folder if needed, so that the
// caller can open the file there; the file itself is not created here.
std::optional<std::filesystem::path> app_root_class::get_conlog(file_env& env) const {
    if (!get_conlog_flag()) return std::nullopt;
    const std::filesystem::path dir = tsrn_root_ / PRIV_DIR;
    env.create_folders(dir);
    return dir / "console.log";
}

}  // namespace tsn
