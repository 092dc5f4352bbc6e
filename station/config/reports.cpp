// The operator's reports: parameters (appparam.txt), schedules
// (schedule.txt) and station status (status.txt), each in file form (a
// byte-order mark, the title, the body) or console form (the title in the
// report style, the body), and the duration text h_m_s.
#include "config/reports.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/file_env.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"

namespace tsn {
namespace detail {
namespace {

// Only the title line is painted; the line end and the blank line stay outside the style. The
// three console reports start with this, while the file forms use REPORT_TITLE.
std::string console_title(const console_styles& style) { return style.paint(tone::neg2, TITLE_LINE) + "\n\n"; }

// The parameters listed while verbose is off.
const std::set<std::string, std::less<>>& brief_param_names() {
    // A filter only: param_body loops over the known parameters and looks each up here, so a name
    // in this set that is no parameter adds no row.
    static const std::set<std::string, std::less<>> names = {
        "app_root", "data_gen", "data_sync", "file_type", "summary_csv", "sched30", "sched_offset"};
    return names;
}

}  // namespace
}  // namespace detail

// Cuts to whole seconds, then picks the form by size: 59.9 gives "59s", 3725.9 gives "1h  2m  5s".
// Negative values take the seconds form, so -90 gives "-90s".
std::string h_m_s(double seconds) {
    // Far beyond any real duration (and NaN): the number as it is.
    if (!(std::fabs(seconds) < 1e15)) return fmt::format("{}s", seconds);
    // The cast is defined only because the test above has already returned for NaN and for
    // magnitudes from 1e15 up.
    const auto s = static_cast<long long>(std::trunc(seconds));
    if (seconds < 60) return fmt::format("{}s", s);
    if (seconds < 3600) return fmt::format("{}m{:>3}s", s / 60, s % 60);
    return fmt::format("{}h{:>3}m{:>3}s", s / 3600, s / 60 % 60, s % 60);
}

// d is the lateness in seconds, negative while the time is still ahead: -90 gives "1m 30s", 45
// gives the "Soon" text, 400 gives "6m 40s overdue!!" in the strong style.
stat_remark remark_for_overdue(const lang_texts& tx, double d, const console_styles& style) {
    if (d < 0) return {h_m_s(-d), false};
    if (d < 60) return {tx.conf[conf_msg::m008a], false};
    const char* mark = d < 90 ? "" : d < 300 ? "!" : d < 900 ? "!!" : "!!!";
    // The flag needs more than 60: at exactly 60 the overdue text is shown, but a bad_only report
    // leaves the node out.
    return {style.paint(tone::strng, fill(tx.conf[conf_msg::m008b], {h_m_s(d)}) + mark), d > 60};
}

std::string key_tag_sched::param_body() const {
    const app_root_class& p = *aprt_;
    std::string body = fill(tx_.conf[conf_msg::m001a], {date_time_text(std::nearbyint(fs_.now()))});
    body += tx_.conf[conf_msg::m001b];
    body += fill(tx_.conf[conf_msg::m002], {date_time_text(last_conf_load_)});
    body += tx_.conf[conf_msg::m003];

    // Merging both sources in a set lists a parameter once, in name order, even when it has a
    // default and an explicit value.
    std::set<std::string, std::less<>> names;
    for (const auto& [name, value] : p.explicit_values()) names.insert(name);
    for (const auto& [name, value] : app_root_class::default_values()) names.insert(name);
    const bool verbose = p.get_verbose();
    for (const std::string& name : names) {
        if (!verbose && detail::brief_param_names().count(name) == 0) continue;
        const bool is_explicit = p.is_explicit(name);
        // summary_csv is listed only when set explicitly, and then the effective file type follows
        // on a line of its own.
        if (name == "summary_csv" && !is_explicit) continue;
        body += fill("%-20s%-30s %s\n", {name, param_value_text(p.get(name)), is_explicit ? "No" : "Yes"});
        if (name == "summary_csv") {
            body += std::string(15, ' ') + fill("(effective file type = %s)\n", {p.get_effective_file_type()});
        }
    }
    return body;
}

std::string key_tag_sched::config_body() const {
    std::string body = fill(tx_.conf[conf_msg::m014], {date_time_text(fs_.now())});
    body += fill(tx_.conf[conf_msg::m015], {date_time_text(last_conf_load_)});
    body += tx_.conf[conf_msg::m016];
    // Joined by hand to match the English m018 rows: 1 + 15 + 9 + 12 puts the quote after 37
    // characters, as do 16 + 12 + 1 + 4 + 3 + 1 there.
    body += "*" + std::string(15, ' ') + "(Default)" + std::string(12, ' ') + "\"" + sched_.txt_def_sched + "\"\n";
    for (const auto& [tag, id] : ids_) {
        // Schedules are keyed by ID, not by tag; a node without its own shows the m017 text.
        const auto own = sched_.txt_sched.find(id);
        const std::string& text = own != sched_.txt_sched.end() ? own->second : tx_.conf[conf_msg::m017];
        // at() never adds an entry, so each ID in ids_ must have one in offset_from_id_.
        body += fill(tx_.conf[conf_msg::m018], {tag, id, fmt::format("{:+4d}", offset_from_id_.at(id)), text});
    }
    return body;
}

// From one copy of the status record; style paints the console form (plain
// for the file), bad_only selects the nodes more than 60 s late.
std::string key_tag_sched::stat_body(const console_styles& style, bool bad_only) const {
    // Read once and rounded to whole seconds, so the heading and the remaining times of all rows
    // refer to the same moment.
    const double report_time = std::nearbyint(fs_.now());
    std::string body = fill(tx_.conf[conf_msg::m004], {date_time_text(report_time)});

    const stat_record rec = stat_->snapshot();
    body += fill(tx_.conf[conf_msg::m005], {rec.init_ts_str, rec.last_ts_str});
    if (bad_only) body += style.paint(tone::strng, tx_.conf[conf_msg::m006]) + "\n";
    body += tx_.conf[conf_msg::m007];
    bool listed = false;
    for (const auto& [tag, n] : rec.data) {
        stat_remark remark;
        // Without a positive next_schd_num no lateness is worked out and the remark stays as
        // constructed.
        if (n.next_schd_num > 0) remark = remark_for_overdue(tx_, report_time - n.next_schd_num, style);
        if (bad_only && !remark.bad) continue;
        body += fill("%-16s%-12s%-21s%-21s %6.3f  %-21s %s\n",
                     {tag, n.id, n.last_ts_str, n.last_schd_str, n.last_vbat, n.next_schd_str, remark.text});
        listed = true;
    }
    // Tells an empty selection apart from a report that was cut short; a full report never prints
    // this line.
    if (bad_only && !listed) {
        body += std::string(12, ' ') + style.paint(tone::grbg, tx_.conf[conf_msg::m009]) + "\n";
    }
    body += tx_.conf[conf_msg::m010];
    body += tx_.conf[conf_msg::m011];
    body += tx_.conf[conf_msg::m012];
    body += tx_.conf[conf_msg::m013];
    return body;
}

std::string key_tag_sched::param_report() const { return detail::console_title(style_) + param_body(); }

std::string key_tag_sched::config_report() const { return detail::console_title(style_) + config_body(); }

// The text is complete before save_stat runs, so that call cannot change what is returned.
std::string key_tag_sched::stat_report(bool bad_only) const {
    std::string text = detail::console_title(style_) + stat_body(style_, bad_only);
    save_stat();
    return text;
}

// param_body takes no style, so the file and the console show the same body under different
// titles.
void key_tag_sched::param_report(const std::filesystem::path& file) const {
    write_text_file(fs_, file, std::string(REPORT_TITLE) + param_body(), true);
}

void key_tag_sched::config_report(const std::filesystem::path& file) const {
    write_text_file(fs_, file, std::string(REPORT_TITLE) + config_body(), true);
}

// Lists every node in plain style. save_stat comes before the write, so it has already run if
// writing the file throws.
void key_tag_sched::stat_report(const std::filesystem::path& file) const {
    const std::string body = stat_body(PLAIN_STYLES, false);
    save_stat();
    write_text_file(fs_, file, std::string(REPORT_TITLE) + body, true);
}

}  // namespace tsn
