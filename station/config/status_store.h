// The station status: one record per registered tag (the node's latest saved
// upload and the next wake-up it was given), kept across restarts and reloads
// in TSRN_ROOT/private/stat_history, and the overdue bookkeeping that decides
// which late nodes to announce.
//
// The status file is the 16-byte MD5 digest of the payload followed by the
// payload, a JSON object:
//   {"init": {"ts_str": text, "ts_num": real},
//    "last": {"ts_str": text, "ts_num": real},
//    "data": {tag: {"id": text,
//                   "last": {"ts_str", "ts_num", "schd_str", "schd_num", "vbat"},
//                   "next": {"schd_str", "schd_num"}}}}
// Every number is written as a JSON real (a NaN, which JSON cannot hold, as
// null) and read back as one. The file is replaced atomically, so a station
// stopped in the middle of a save finds the previous complete status.
//
// Threads: each configuration object owns one store and shares it with every
// thread through its const methods. The record and the bookkeeping change
// only under the store's STAT_LOCK, a mutex never held during file input or
// output and never taken twice on one path. The err sink is called from any
// thread that saves: it must be safe to call from several threads.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/console_styles.h"
#include "config/app_params.h"

namespace tsn {

class file_env;

// The placeholder of a time field while its number is 0.
inline constexpr std::string_view NO_TIME_TEXT = "None";

// What the station knows of one node, keyed by its tag in stat_record.
// Each _str field is the local time of its _num ("%Y-%m-%d %H:%M:%S"), or
// "None" while the number is 0.
struct stat_node {
    std::string id;
    std::string last_ts_str{NO_TIME_TEXT};  // sample time of its latest saved upload
    double last_ts_num = 0;
    std::string last_schd_str{NO_TIME_TEXT};  // the slot that upload counted for
    double last_schd_num = 0;
    double last_vbat = 0;  // battery voltage of that upload, volts
    std::string next_schd_str{NO_TIME_TEXT};  // next wake-up the station gave the node
    double next_schd_num = 0;

    bool operator==(const stat_node&) const = default;
};

// The station status: when the record was first created, the latest sample
// time of any node, and one stat_node per registered tag.
struct stat_record {
    std::string init_ts_str{NO_TIME_TEXT};
    double init_ts_num = 0;
    std::string last_ts_str{NO_TIME_TEXT};
    double last_ts_num = 0;
    std::map<std::string, stat_node> data;

    bool operator==(const stat_record&) const = default;
};

// The status file's content for a record: the 16-byte MD5 digest of the
// payload, then the payload (JSON in which every field keeps its kind).
std::string encode_stat_file(const stat_record& rec);

// The record held by a status file's bytes. None when the digest does not
// match the payload or the payload lacks one of the parts data, init and
// last; throws (std::exception) when the payload cannot be decoded.
std::optional<stat_record> decode_stat_file(std::string_view bytes);

// The last saved upload of a node: its sample time and the slot it counted
// for (0 when there is none).
struct last_times {
    double ts_num = 0;
    double schd_num = 0;

    bool operator==(const last_times&) const = default;
};

// A node to announce as overdue, with the seconds since its next wake-up.
struct overdue_node {
    std::string tag;
    std::string id;
    double seconds = 0;

    bool operator==(const overdue_node&) const = default;
};

class status_store {
public:
    // Loads the status file for the registered tags (ids: tag -> ID): every
    // registered tag gets a record with its current ID, records of other tags
    // go. A missing file, or one that is damaged or cannot be read, gives a
    // fresh record dated now; all but a missing file are announced through
    // err in a banner painted in style. fs must outlive the store; verbose
    // says whether a failed save throws.
    status_store(file_env& fs, std::filesystem::path file, const std::map<std::string, std::string>& ids,
                 bool verbose, console_sink err, const console_styles& style = PLAIN_STYLES);

    status_store(const status_store&) = delete;
    status_store& operator=(const status_store&) = delete;

    // The status file.
    const std::filesystem::path& file() const noexcept { return file_; }

    // Records one saved upload. Throws std::invalid_argument "No stat record
    // for tag <tag>" for a tag without a record.
    void update_stat_by_tag(std::string_view tag, double vbat, double sample_ts, double sched_now,
                            double sched_next) const;
    // The node's last saved upload; zeros for a tag without a record.
    last_times get_lasttt_by_tag(std::string_view tag) const;
    // Seconds since the node's next wake-up (negative while it lies ahead),
    // from the current time rounded to the second; none when the node was
    // never given a wake-up or has no record.
    std::optional<double> get_overdue_by_tag(std::string_view tag) const;
    // The nodes to announce now, in ascending tag order: more than 180 s late
    // and not yet announced since their last upload, or more than another
    // hour later than at their last announcement.
    std::vector<overdue_node> get_overdue() const;
    // Writes the status file (atomic replacement). A file error is shown
    // through err and otherwise ignored, unless verbose is on: then it is
    // thrown.
    void save_stat() const;
    // A copy of the record.
    stat_record snapshot() const;

private:
    void load(const std::map<std::string, std::string>& ids);

    file_env& fs_;
    std::filesystem::path file_;
    bool verbose_;
    console_sink err_;
    console_styles style_;

    // STAT_LOCK guards stat_dict_, reported_missing_ and prev_dsec_. They are
    // mutable because the status changes while the configuration object that
    // owns the store stays as built.
    mutable std::mutex STAT_LOCK_;
    mutable stat_record stat_dict_;
    mutable std::set<std::string, std::less<>> reported_missing_;  // tags announced since their last upload
    mutable std::map<std::string, double, std::less<>> prev_dsec_;  // overdue seconds at the last announcement
};

}  // namespace tsn
