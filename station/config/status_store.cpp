// The station status and its file (config/status_store.h).
#include "config/status_store.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/file_env.h"
#include "common/file_error.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/messages.h"

namespace tsn {
namespace detail {
namespace {

using json = nlohmann::json;

// More than this many seconds late, a node is announced as overdue; then
// again each time it is this much later than at its last announcement.
inline constexpr double OVERDUE_FIRST_SEC = 180;
inline constexpr double OVERDUE_REPEAT_SEC = 3600;

inline constexpr const char* BANNER_RULE = "====================";

// The _str form of a time field: local time, or "None" while it is 0.
std::string time_field(double t) {
    // Only an exact 0 counts as unset; a negative or fractional time still goes to the calendar
    // conversion.
    if (t == 0) return std::string(NO_TIME_TEXT);
    try {
        return date_time_text(t);
    } catch (const std::domain_error&) {
        return fmt::format("{}", t);  // beyond the calendar: show the number
    }
}

stat_node fresh_node(const std::string& id) {
    stat_node n;
    n.id = id;
    return n;
}

// NaN becomes an explicit null, which number_of turns back into NaN, so an unknown voltage
// survives a save and a load.
json number_json(double v) { return std::isnan(v) ? json(nullptr) : json(v); }

// A missing key throws from at(), and a text or a boolean throws here. Whole numbers are accepted
// too, so a stored 5 reads as 5.0.
double number_of(const json& j, const char* key) {
    const json& v = j.at(key);
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!v.is_number()) throw std::runtime_error(std::string("status field ") + key + " is not a number");
    return v.get<double>();
}

std::string text_of(const json& j, const char* key) {
    const json& v = j.at(key);
    if (!v.is_string()) throw std::runtime_error(std::string("status field ") + key + " is not a text");
    return v.get<std::string>();
}

// Returns a reference into j, so the result is valid only while j lives.
const json& object_of(const json& j, const char* key) {
    const json& v = j.at(key);
    if (!v.is_object()) throw std::runtime_error(std::string("status part ") + key + " is not a record");
    return v;
}

json to_json(const stat_record& rec) {
    // Starts as an explicit object: a default json value is null, so a station without tags would
    // save "data" as null, which object_of refuses on the next load.
    json data = json::object();
    for (const auto& [tag, n] : rec.data) {
        data[tag] = {
            {"id", n.id},
            {"last",
             {{"ts_str", n.last_ts_str},
              {"ts_num", number_json(n.last_ts_num)},
              {"schd_str", n.last_schd_str},
              {"schd_num", number_json(n.last_schd_num)},
              {"vbat", number_json(n.last_vbat)}}},
            {"next", {{"schd_str", n.next_schd_str}, {"schd_num", number_json(n.next_schd_num)}}},
        };
    }
    return {
        {"init", {{"ts_str", rec.init_ts_str}, {"ts_num", number_json(rec.init_ts_num)}}},
        {"last", {{"ts_str", rec.last_ts_str}, {"ts_num", number_json(rec.last_ts_num)}}},
        {"data", std::move(data)},
    };
}

// Reads strictly: one absent field or one of the wrong kind throws and gives up the whole record,
// so no half-filled status reaches load.
stat_record from_json(const json& j) {
    stat_record rec;
    const json& init = object_of(j, "init");
    rec.init_ts_str = text_of(init, "ts_str");
    rec.init_ts_num = number_of(init, "ts_num");
    const json& last = object_of(j, "last");
    rec.last_ts_str = text_of(last, "ts_str");
    rec.last_ts_num = number_of(last, "ts_num");
    for (const auto& [tag, jn] : object_of(j, "data").items()) {
        if (!jn.is_object()) throw std::runtime_error("status record of tag " + tag + " is not a record");
        stat_node n;
        n.id = text_of(jn, "id");
        const json& nl = object_of(jn, "last");
        n.last_ts_str = text_of(nl, "ts_str");
        n.last_ts_num = number_of(nl, "ts_num");
        n.last_schd_str = text_of(nl, "schd_str");
        n.last_schd_num = number_of(nl, "schd_num");
        n.last_vbat = number_of(nl, "vbat");
        const json& nn = object_of(jn, "next");
        n.next_schd_str = text_of(nn, "schd_str");
        n.next_schd_num = number_of(nn, "schd_num");
        rec.data.emplace(tag, std::move(n));
    }
    return rec;
}

// Every registered tag gets a record with its current ID; records of tags
// no longer registered go.
void align(stat_record& rec, const std::map<std::string, std::string>& ids) {
    for (const auto& [tag, id] : ids) {
        const auto it = rec.data.find(tag);
        if (it == rec.data.end()) {
            rec.data.emplace(tag, fresh_node(id));
        } else {
            // Only the ID is replaced; the node's times and voltage stay, so a tag given another
            // ID keeps its history.
            it->second.id = id;
        }
    }
    std::erase_if(rec.data, [&ids](const auto& kv) { return ids.count(kv.first) == 0; });
}

// The current time rounded to the whole second (halves to even).
double rounded_now(file_env& fs) { return std::nearbyint(fs.now()); }

}  // namespace
}  // namespace detail

std::string encode_stat_file(const stat_record& rec) {
    // Compact output without indentation. The replace handler puts a replacement character where a
    // text holds invalid UTF-8; the default handler would throw and the status could not be saved.
    const std::string payload = detail::to_json(rec).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The digest covers these exact payload bytes, so any later change to them, even in white
    // space, makes decode_stat_file reject the file.
    return md5_bytes(payload) + payload;
}

std::optional<stat_record> decode_stat_file(std::string_view bytes) {
    // Guards the two substr calls below: input shorter than a digest, empty input included, holds
    // no record.
    if (bytes.size() < MD5_SIZE) return std::nullopt;
    const std::string_view stored = bytes.substr(0, MD5_SIZE);
    const std::string_view payload = bytes.substr(MD5_SIZE);
    if (!equal_constant_time(stored, md5_bytes(payload))) return std::nullopt;
    // A matching digest proves only that the bytes are the ones stored, not that they are JSON;
    // parse throws when they are not.
    const detail::json j = detail::json::parse(payload);
    // A missing top-level part gives no record, while a part that is present but malformed throws
    // in from_json.
    if (!j.is_object() || !j.contains("data") || !j.contains("init") || !j.contains("last")) return std::nullopt;
    return detail::from_json(j);
}

status_store::status_store(file_env& fs, std::filesystem::path file, const std::map<std::string, std::string>& ids,
                           bool verbose, console_sink err, const console_styles& style)
    : fs_(fs), file_(std::move(file)), verbose_(verbose), err_(std::move(err)), style_(style) {
    // Runs after every member is built, since load uses the file, the sink and the style and takes
    // the lock itself.
    load(ids);
}

void status_store::load(const std::map<std::string, std::string>& ids) {
    try {
        std::optional<stat_record> rec;
        try {
            rec = decode_stat_file(read_file_bytes(fs_, file_));
        } catch (const std::filesystem::filesystem_error& e) {
            // A missing file, as at a first start, leaves rec empty and falls through to the fresh
            // record without a banner. Other file errors go on to the outer handler.
            if (e.code() != std::errc::no_such_file_or_directory) throw;
        }
        if (rec) {
            // Aligned before the lock is taken, so the lock is held just for the move.
            detail::align(*rec, ids);
            const std::lock_guard<std::mutex> lock(STAT_LOCK_);
            stat_dict_ = std::move(*rec);
            return;
        }
    } catch (const std::exception& e) {
        // The three calls form one banner: the style opens in the first and is reset at the end of
        // the third, so they must stay together and in this order.
        err_(std::string(style_.strng) + detail::BANNER_RULE + " Failed to read the stored status " +
             detail::BANNER_RULE);
        err_("Error: " + failure_text(e));
        err_(std::string(detail::BANNER_RULE) + " The stored status is ignored " + detail::BANNER_RULE +
             std::string(style_.norm));
    }

    stat_record fresh;
    // The number is taken once and the text made from it, so the two forms cannot disagree.
    fresh.init_ts_num = fs_.now();
    fresh.init_ts_str = detail::time_field(fresh.init_ts_num);
    for (const auto& [tag, id] : ids) fresh.data.emplace(tag, detail::fresh_node(id));
    const std::lock_guard<std::mutex> lock(STAT_LOCK_);
    stat_dict_ = std::move(fresh);
}

void status_store::update_stat_by_tag(std::string_view tag, double vbat, double sample_ts, double sched_now,
                                      double sched_next) const {
    // The texts are made before taking the lock: they read the local calendar.
    const std::string sample_str = detail::time_field(sample_ts);
    const std::string now_str = detail::time_field(sched_now);
    const std::string next_str = detail::time_field(sched_next);

    const std::lock_guard<std::mutex> lock(STAT_LOCK_);
    const auto it = stat_dict_.data.find(std::string(tag));
    if (it == stat_dict_.data.end()) {
        // Thrown before anything is written, so an unknown tag leaves the record and the overdue
        // bookkeeping unchanged.
        throw std::invalid_argument(fill("No stat record for tag %s", {std::string(tag)}));
    }
    stat_node& n = it->second;
    n.last_schd_str = now_str;
    n.last_schd_num = sched_now;
    n.last_ts_str = sample_str;
    n.last_ts_num = sample_ts;
    n.last_vbat = vbat;
    n.next_schd_str = next_str;
    n.next_schd_num = sched_next;
    stat_dict_.last_ts_str = sample_str;
    stat_dict_.last_ts_num = sample_ts;
    // Both traces of earlier announcements go together. If the tag stayed in reported_missing_,
    // the next delay would be announced by the hourly rule instead of after 180 s. Erasing goes
    // through find because the sets accept a string_view there without building a string.
    const auto missing = reported_missing_.find(tag);
    if (missing != reported_missing_.end()) reported_missing_.erase(missing);
    const auto prev = prev_dsec_.find(tag);
    if (prev != prev_dsec_.end()) prev_dsec_.erase(prev);
}

last_times status_store::get_lasttt_by_tag(std::string_view tag) const {
    const std::lock_guard<std::mutex> lock(STAT_LOCK_);
    const auto it = stat_dict_.data.find(std::string(tag));
    // An unknown tag and a node that has not uploaded yet both give zeros, so callers cannot tell
    // them apart here.
    if (it == stat_dict_.data.end()) return {};
    return {it->second.last_ts_num, it->second.last_schd_num};
}

std::optional<double> status_store::get_overdue_by_tag(std::string_view tag) const {
    const double t = detail::rounded_now(fs_);
    const std::lock_guard<std::mutex> lock(STAT_LOCK_);
    const auto it = stat_dict_.data.find(std::string(tag));
    // Written as a negated comparison so that NaN, read from a null in the file, counts as no
    // wake-up, just like 0.
    if (it == stat_dict_.data.end() || !(it->second.next_schd_num > 0)) return std::nullopt;
    // With a wake-up at 1000, a clock at 1060.4 gives 60 and one at 940.4 gives -60.
    return t - it->second.next_schd_num;
}

// Asking also records the answer: a returned node is marked as announced, so an immediate second
// call leaves it out. The caller must therefore deliver what it gets.
std::vector<overdue_node> status_store::get_overdue() const {
    const double t = detail::rounded_now(fs_);
    std::vector<overdue_node> out;
    const std::lock_guard<std::mutex> lock(STAT_LOCK_);
    for (const auto& [tag, n] : stat_dict_.data) {
        if (!(n.next_schd_num > 0)) continue;
        const double d = t - n.next_schd_num;
        const auto prev = prev_dsec_.find(tag);
        const double p = prev == prev_dsec_.end() ? 0.0 : prev->second;
        // Strictly greater: a node exactly 180 s late still waits.
        const bool first = reported_missing_.count(tag) == 0 && d > detail::OVERDUE_FIRST_SEC;
        // Example: a node found 181 s late is announced and 181 is stored. It comes up again once
        // it is more than 3781 s late, and that new lateness becomes the base for the next repeat.
        if (first || d - p > detail::OVERDUE_REPEAT_SEC) {
            prev_dsec_[tag] = d;
            reported_missing_.insert(tag);
            out.push_back({tag, n.id, d});
        }
    }
    return out;
}

void status_store::save_stat() const {
    stat_record copy;
    {
        const std::lock_guard<std::mutex> lock(STAT_LOCK_);
        // Copied under the lock so that encoding and the slow file write run without it, and
        // uploads can be recorded meanwhile.
        copy = stat_dict_;
    }
    // Outside the try block: a failure to encode reaches the caller whatever verbose_ says.
    const std::string bytes = encode_stat_file(copy);
    try {
        write_file_atomic(fs_, file_, bytes);
    } catch (const std::system_error& e) {
        // Rethrows the original exception with its own type, before anything is shown.
        if (verbose_) throw;
        const std::string rule = std::string(detail::BANNER_RULE) + " Failed to write the stored status " +
                                 detail::BANNER_RULE;
        err_(std::string(style_.strng) + rule);
        err_("Error: " + failure_text(e));
        err_(rule + std::string(style_.norm));
    }
}

stat_record status_store::snapshot() const {
    const std::lock_guard<std::mutex> lock(STAT_LOCK_);
    // The copy is complete before the lock is released, so the caller gets one consistent state.
    return stat_dict_;
}

}  // namespace tsn
