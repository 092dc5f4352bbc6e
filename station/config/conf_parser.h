// The configuration object: the device registry (which node IDs are known,
// under which tag each is shown, which 64-byte key each authenticates with
// and by how many seconds its schedule is shifted), the compiled schedules,
// the station status and the report files.
//
// Construction reads every configuration file under TSRN_ROOT again:
// app_root.conf (and private/debug.conf), the key files in connection_keys,
// tags.conf and schedule.conf; it rewrites the error lists key_error.txt,
// tags_error.txt, key_vs_tags.txt and sched_error.txt and the report
// schedule.txt, and loads the station status from private/stat_history
// (config/status_store.h). A construction either completes or throws (a file
// error, a parameter error, no_default_schedule); the caller keeps its
// previous object in force on a failure. The station that puts the object in
// force writes its pid files and then the parameter report appparam.txt
// (rpt_params).
//
// Threads: the runtime holds the object as std::shared_ptr<const
// key_tag_sched> and swaps it whole on a reload. Once built, the registry,
// the offsets, the parameters, the schedules and the report paths never
// change and may be read from any thread without locking. Two things do
// change, and only through const methods that are safe from any thread:
//   - the continuous-mode flags of the schedules (atomics, clear_cont_by_id);
//   - the station status record and its overdue bookkeeping, kept by the
//     object's status store under its own lock.
// The console sinks given to the constructor are called from the thread that
// builds the object and, for the status-file banners, from any thread that
// saves the status: they must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console_styles.h"
#include "config/app_params.h"
#include "config/config_findings.h"
#include "config/sched_parser.h"
#include "config/status_store.h"

namespace tsn {

// ---- One key file or tags.conf line, checked on its own ----------------------
// What the registry steps of a load do with each file and line, without the
// files: they read the configuration module's message catalogue for the
// texts of their findings and touch nothing else. Any thread.

// A key file connection_keys/<name>: exactly 80 bytes, a 16-byte ID field
// that begins with the node ID (the file name up to its first '.'), then the
// node's 64-byte key.
struct key_file_entry {
    bool ok = false;
    std::string id;     // with ok
    std::string key;    // with ok: bytes 16..79
    std::string error;  // without ok: the line for key_error.txt
};

// The key file named name (as shown: \xNN for undecodable bytes) holding bytes.
key_file_entry parse_key_file(const lang_texts& tx, std::string_view name, std::string_view bytes);

// One line of tags.conf: "tag, ID", "#" starting a comment.
struct tags_line_entry {
    bool ok = false;                  // the line registers tag and id
    std::string tag;                  // with ok: trimmed, never empty
    std::string id;                   // with ok: trimmed, never empty
    std::vector<std::string> errors;  // lines for tags_error.txt, in order (one at most)
};

// Line number `number` of tags.conf, as decoded and split into lines. A
// blank line, a comment or a lone byte-order mark registers nothing and has
// no finding; a line with fewer than two items, or an empty tag or ID, has
// the "too few" finding; one with more than two has the "too many" finding
// and registers its first two.
tags_line_entry parse_tags_line(const lang_texts& tx, std::string_view line, long long number);

class key_tag_sched {
public:
    // Builds the configuration from the files under tsrn_root (see above).
    // out receives console lines (parameter warnings, the verbose echo), err
    // the banners about the status file; each call is one line without its
    // line feed. Without sinks the lines go to standard output and standard
    // error. folder says whether a missing application folder is created
    // (start-up) or fails the load (a reload while the station runs).
    // Every file goes through fs, which also tells the time; the findings and
    // reports are in the language of tx. Both must outlive the object. The
    // notes and warnings among the console lines, the status-file banners and
    // the console form of the reports are painted in style (plain by default;
    // its texts must outlive the object). found, when given, receives the
    // load's findings (config/config_findings.h), also those of a load that
    // fails; a completed object keeps them as findings().
    key_tag_sched(file_env& fs, const lang_texts& tx, const std::filesystem::path& tsrn_root, console_sink out = {},
                  console_sink err = {}, app_folder folder = app_folder::create,
                  const console_styles& style = PLAIN_STYLES, load_findings* found = nullptr);

    key_tag_sched(const key_tag_sched&) = delete;
    key_tag_sched& operator=(const key_tag_sched&) = delete;

    // ---- Registry --------------------------------------------------------

    // The node's 64-byte key, or none when the ID has no valid key file that
    // survived the check against tags.conf.
    std::optional<std::string> get_key(std::string_view id) const;
    // The node's tag, or none: a node without a tag is not registered.
    std::optional<std::string> get_tag(std::string_view id) const;
    // The ID registered under a tag, or none.
    std::optional<std::string> get_id(std::string_view tag) const;

    // ID -> key, ID -> tag, tag -> ID.
    const std::map<std::string, std::string>& keys() const noexcept { return keys_; }
    const std::map<std::string, std::string>& tags() const noexcept { return tags_; }
    const std::map<std::string, std::string>& ids() const noexcept { return ids_; }
    // The IDs of the registered nodes in the order of tags.conf.
    const std::vector<std::string>& node_order() const noexcept { return node_order_; }
    // Everything this load found wrong, error lists and parameter files
    // alike, with the file and line each finding is about.
    const load_findings& findings() const noexcept { return findings_; }
    // Schedule offsets in whole seconds, by ID and by tag.
    const std::map<std::string, std::int64_t>& offset_from_id() const noexcept {
        return offset_from_id_;
    }
    const std::map<std::string, std::int64_t>& offset_from_tag() const noexcept {
        return offset_from_tag_;
    }

    // The parameters of this load.
    const app_root_class& aprt() const noexcept { return *aprt_; }
    // When the load completed, seconds since the epoch.
    double last_conf_load() const noexcept { return last_conf_load_; }
    const std::filesystem::path& tsrn_root() const noexcept { return tsrn_root_; }
    // TSRN_ROOT/private/stat_history.
    const std::filesystem::path& stat_file() const noexcept { return stat_->file(); }

    // Report paths: the app_root value as written joined with the file name.
    const std::filesystem::path& rpt_params() const noexcept { return rpt_params_; }
    const std::filesystem::path& rpt_measurements() const noexcept { return rpt_measurements_; }
    const std::filesystem::path& rpt_evtlog() const noexcept { return rpt_evtlog_; }

    // ---- Schedules (with the node's offset) -------------------------------

    // The slot that time t belongs to and the next one, for a registered
    // node. Throws std::invalid_argument for an ID not registered.
    sched_pair get_sched_by_id(std::string_view id, double t) const;
    cont_state is_cont_by_id(std::string_view id) const;
    void clear_cont_by_id(std::string_view id) const;

    // ---- Station status: this load's status store (config/status_store.h) ---

    void update_stat_by_tag(std::string_view tag, double vbat, double sample_ts, double sched_now,
                            double sched_next) const {
        stat_->update_stat_by_tag(tag, vbat, sample_ts, sched_now, sched_next);
    }
    last_times get_lasttt_by_tag(std::string_view tag) const { return stat_->get_lasttt_by_tag(tag); }
    std::optional<double> get_overdue_by_tag(std::string_view tag) const { return stat_->get_overdue_by_tag(tag); }
    std::vector<overdue_node> get_overdue() const { return stat_->get_overdue(); }
    void save_stat() const { stat_->save_stat(); }
    // A copy of the status record (what the tests read the status through).
    stat_record stat_snapshot() const { return stat_->snapshot(); }

    // ---- Reports ------------------------------------------------------------

    // Console form: the title in the report style, then the body.
    std::string param_report() const;
    std::string config_report() const;
    // bad_only lists only the nodes more than 60 s late. Saves the status file.
    std::string stat_report(bool bad_only = false) const;
    // File form: byte-order mark, title, body; the file is replaced whole.
    // File errors are thrown as std::filesystem::filesystem_error (an access
    // denial is is_access_denied), for the caller to tolerate or not.
    void param_report(const std::filesystem::path& file) const;
    void config_report(const std::filesystem::path& file) const;
    // Saves the status file before writing the report.
    void stat_report(const std::filesystem::path& file) const;

private:
    struct load_state;

    void build(app_folder folder);
    void load_only(app_folder folder);
    std::vector<std::filesystem::path> key_files() const;
    void key_step(load_state& st);
    static std::string key_file_detail(std::string_view name, std::string_view bytes);
    void take_key(load_state& st, key_file_entry entry, const std::string& name);
    void shared_keys(const load_state& st);
    void tags_step(load_state& st);
    void cross_check_step(load_state& st);
    void set_offsets();

    std::int64_t offset_of_id(std::string_view id) const;

    std::string param_body() const;
    std::string config_body() const;
    std::string stat_body(const console_styles& style, bool bad_only) const;

    file_env& fs_;
    const lang_texts& tx_;
    std::filesystem::path tsrn_root_;
    console_sink out_;
    console_sink err_;
    console_styles style_;

    std::optional<app_root_class> aprt_;
    double last_conf_load_ = 0;

    std::map<std::string, std::string> keys_;
    std::map<std::string, std::string> tags_;
    std::map<std::string, std::string> ids_;
    std::vector<std::string> node_order_;
    load_findings findings_;
    std::map<std::string, std::int64_t> offset_from_id_;
    std::map<std::string, std::int64_t> offset_from_tag_;
    sched_table sched_;

    std::filesystem::path rpt_key_error_;
    std::filesystem::path rpt_tags_error_;
    std::filesystem::path rpt_key_vs_tags_;
    std::filesystem::path rpt_sched_error_;
    std::filesystem::path rpt_latest_sched_;
    std::filesystem::path rpt_params_;
    std::filesystem::path rpt_measurements_;
    std::filesystem::path rpt_evtlog_;

    std::optional<status_store> stat_;
};

}  // namespace tsn
