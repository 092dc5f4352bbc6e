/*
 * Turns finished result structs into either a JSON value or a string of text lines; nothing is
 * printed or kept here. Durations arrive in seconds: step times leave in milliseconds, while the
 * wall time, the clock offset and the node's own times stay in seconds. The fleet report is driven
 * by STEP_ROWS, which gives a step its JSON key, its label and a function that picks its time out
 * of a visit, so both forms cover the same steps. fleet_text builds the JSON first and reads
 * counts and failures back from it, which ties it to the key names and types that fleet_json sets.
 */
#include "report.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "stats.h"

namespace tsn::sim {

using nlohmann::json;

namespace {

// Each inner pair starts with a string, which makes nlohmann::json build an object here and not an
// array of arrays.
json triple_json(const interval_triple& t) { return {{"hrs", t.hrs}, {"us_hr", t.us_hr}, {"usecs", t.usecs}}; }

// Converts before summarising, so 0.25 s enters as 250 and the percentiles come out in
// milliseconds. An empty list is passed on as it is: a step that no visit completed still gets its
// object in the report.
json summary_json(const std::vector<double>& seconds) {
    std::vector<double> ms;
    ms.reserve(seconds.size());
    for (const double s : seconds) ms.push_back(s * 1000.0);
    const latency_summary l = summarize(ms);
    return {{"count", l.count}, {"p50", l.p50}, {"p90", l.p90}, {"p99", l.p99}, {"max", l.max}, {"mean", l.mean}};
}

// The steps a fleet summarises, each with its JSON name, its text label and
// its time in a visit that completed it (none for one that did not).
struct step_row {
    // Must differ from the other keys fleet_json sets: it assigns by key, so a clash would
    // overwrite a value.
    const char* json;
    const char* label;
    // A plain function pointer, so the lambdas in the table cannot capture. An empty result leaves
    // the visit out of the sample instead of counting it as 0.
    std::optional<double> (*seconds)(const visit_result&);
};

// Compares by the order of the enumerators, so a session that got further also counts for the
// earlier steps. Reordering session_step would change which visits enter which row.
bool reached(const visit_result& v, session_step s) { return v.session.done >= s; }

// The time of one session step, for the visits that reached it.
template <double session_part::*Seconds, session_step Step>
std::optional<double> step_time(const visit_result& v) {
    // The explicit std::optional gives both branches a common type; a bare double beside
    // std::nullopt would not compile.
    return reached(v, Step) ? std::optional(v.session.*Seconds) : std::nullopt;
}

// The row order is the line order of fleet_text. The JSON does not show it, since nlohmann::json
// sorts object keys by name.
const step_row STEP_ROWS[] = {
    {"time_ms", "time answer",
     [](const visit_result& v) { return v.time.done ? std::optional(v.time.latency_s) : std::nullopt; }},
    {"connect_ms", "connect", step_time<&session_part::connect_s, session_step::connect>},
    {"challenge_ms", "challenge", step_time<&session_part::challenge_s, session_step::challenge>},
    {"record_ms", "record", step_time<&session_part::record_s, session_step::record>},
    {"block_ms", "block", step_time<&session_part::block_s, session_step::block>},
    {"close_ms", "close", step_time<&session_part::close_s, session_step::close>},
    // Whole sessions of accepted uploads only.
    {"session_ms", "session",
     [](const visit_result& v) {
         // The outcome alone is not enough: an accepted visit with 0 block bytes is left out, so
         // these times are of sessions that carried a block.
         return v.outcome == visit_outcome::accepted && v.session.block_bytes > 0 ? std::optional(v.session.session_s)
                                                                     : std::nullopt;
     }},
    {"visit_ms", "whole visit", [](const visit_result& v) { return std::optional(v.visit_s); }},
};

// The times of one step over the visits that completed it.
std::vector<double> step_seconds(const fleet_result& r, const step_row& row) {
    std::vector<double> out;
    out.reserve(r.visits.size());
    for (const auto& v : r.visits) {
        // Tests whether there is a time, not its value: a step that took 0.0 s is still a sample.
        if (const auto s = row.seconds(v)) out.push_back(*s);
    }
    return out;
}

// Converts to milliseconds as summary_json does, but leaves out the mean. The label is padded to
// 14 columns and the count to 6 to line the rows up; a longer label is not cut and shifts the rest
// of its line.
std::string summary_line(const char* what, const std::vector<double>& seconds) {
    std::vector<double> ms;
    for (const double s : seconds) ms.push_back(s * 1000.0);
    const latency_summary l = summarize(ms);
    return fmt::format("{:<14} n={:<6} p50={:.2f} p90={:.2f} p99={:.2f} max={:.2f} ms\n", what, l.count, l.p50, l.p90,
                       l.p99, l.max);
}

json record_fields(const rtc_image& image) {
    // Starts as an object, not null, so an image that does not decode is reported as {}.
    json f = json::object();
    const auto rec = rtc_mem_decode::decode(std::span<const std::uint8_t>(image));
    if (!rec) return f;
    for (const auto& field : rtc_fields()) {
        const rtc_value v = rec->get(field.id);
        if (const auto* u = std::get_if<std::uint32_t>(&v)) {
            f[std::string(field.name)] = *u;
        } else {
            // Whatever is not a uint32 is taken as a double; std::get throws
            // std::bad_variant_access if the variant holds another type.
            f[std::string(field.name)] = std::get<double>(v);
        }
    }
    return f;
}

// Summary values set by option: {"51": 2000001.0, ...}.
json block_set_json(const std::map<int, double>& values) {
    // JSON keys are text, so the index is written in decimal and the output sorts as text: "10"
    // comes before "2".
    json j = json::object();
    for (const auto& [index, value] : values) j[std::to_string(index)] = value;
    return j;
}

}  // namespace

json provision_json(const std::filesystem::path& root, const provision_result& r) {
    json j{{"command", "provision"}, {"ok", r.ok()}, {"root", root.string()}, {"schedule_written", r.schedule_written}};
    json nodes = json::array();
    for (const auto& n : r.nodes) {
        nodes.push_back({{"id", n.id}, {"tag", n.tag}, {"key_written", n.key_written}, {"line_written", n.line_written}});
    }
    j["nodes"] = nodes;
    // The key exists only on failure, unlike in visit_json, where "error" is present in either
    // case. The nodes gathered before a failure are still listed.
    if (!r.ok()) j["error"] = r.error;
    return j;
}

std::string provision_text(const std::filesystem::path& root, const provision_result& r) {
    if (!r.ok()) return "provision failed: " + r.error + "\n";
    std::size_t keys = 0, lines = 0;
    for (const auto& n : r.nodes) {
        // Counts what this run wrote, not what exists: with 5 nodes of which 3 had key files
        // already, the line reports 2.
        keys += n.key_written ? 1 : 0;
        lines += n.line_written ? 1 : 0;
    }
    std::string s = fmt::format("provisioned {} node(s) in {}: {} key file(s) written, {} tags.conf line(s) added{}\n",
                                r.nodes.size(), root.string(), keys, lines,
                                r.schedule_written ? ", default schedule written" : "");
    for (const auto& n : r.nodes) s += fmt::format("  {}, {}\n", n.tag, n.id);
    return s;
}

// "time" and "session" are written even when those steps did not run, with whatever values the
// result holds. "sent" and "reply" appear only when there is something to show, so a reader must
// test for those keys first.
json visit_json(const visit_result& r) {
    json j{{"command", "upload"}, {"id", r.id},         {"ok", r.ok},        {"outcome", outcome_text(r.outcome)},
           {"expected", outcome_text(r.expected)}, {"stage", r.stage}, {"error", r.error}, {"visit_ms", r.visit_s * 1000.0}};
    const auto& t = r.time;
    j["time"] = {{"done", t.done},
                 {"tries", t.tries},
                 {"seq", t.seq},
                 {"elapsed_us", t.elapsed_us},
                 {"answer_time", t.answer_time},
                 {"latency_ms", t.latency_s * 1000.0},
                 {"clock_offset_s", t.clock_offset_s},
                 {"rejected_answers", t.rejected_answers},
                 {"error", t.error}};
    const auto& s = r.session;
    j["session"] = {{"started", s.started()},
                    {"connect_ms", s.connect_s * 1000.0},
                    {"challenge_ms", s.challenge_s * 1000.0},
                    {"record_ms", s.record_s * 1000.0},
                    {"block_ms", s.block_s * 1000.0},
                    {"close_ms", s.close_s * 1000.0},
                    {"session_ms", s.session_s * 1000.0},
                    {"block_bytes", s.block_bytes}};
    if (r.record_sent) {
        j["sent"] = {{"state", state_text(r.sent.state)},
                     {"raw_time", r.sent.raw_time},
                     {"last_time", r.sent.last_time},
                     {"clck_adj", r.sent.clck_adj},
                     {"clck_adj0", r.sent.clck_adj0},
                     {"prev_comm_fail", r.sent.prev_comm_fail},
                     {"programmed_s", r.sent.programmed_s},
                     {"actual_s", r.sent.actual_s},
                     {"vbat", r.vbat},
                     {"block_set", block_set_json(r.block_set)}};
    }
    // Both are needed, since the decoded values come from reply and "fields" is decoded again from
    // the raw image. visit_text uses no image and tests reply alone.
    if (r.reply && r.reply_image) {
        const auto& p = *r.reply;
        j["reply"] = {{"branch", p.branch},
                      {"sleep_s", p.sleep_s},
                      {"tgt", triple_json(p.tgt)},
                      {"cur", triple_json(p.cur)},
                      {"def", triple_json(p.def)},
                      {"clck_adj", p.clck_adj},
                      {"clck_adj0", p.clck_adj0},
                      {"last_time", p.last_time},
                      {"init_contct_done", p.init_contct_done},
                      {"use_init_us", p.use_init_us},
                      {"tadj_init", p.tadj_init},
                      {"faults", p.faults},
                      {"fields", record_fields(*r.reply_image)}};
    }
    return j;
}

std::string visit_text(const visit_result& r) {
    std::string s;
    const auto& t = r.time;
    if (t.done) {
        // The + in the format prints the sign of positive offsets too: 0.25 reads +0.250.
        s += fmt::format("time:    answer after {:.2f} ms (try {}), seq {}, station clock {:+.3f} s from this host's\n",
                         t.latency_s * 1000.0, t.tries, t.seq, t.clock_offset_s);
    } else if (t.tries > 0) {
        // Requests went out but no answer was accepted, so the reason is shown; with 0 tries there
        // is none to show.
        s += "time:    " + t.error + "\n";
    } else {
        s += "time:    not asked\n";
    }
    if (r.record_sent) {
        s += fmt::format("sent:    state {}, raw_time {:.3f}, last_time {:.3f}, clck_adj {:.6f}, clck_adj0 {:.6f}, "
                         "prev_comm_fail {}, programmed {:.3f} s, vbat {:.3f} V\n",
                         state_text(r.sent.state), r.sent.raw_time, r.sent.last_time, r.sent.clck_adj,
                         r.sent.clck_adj0, r.sent.prev_comm_fail, r.sent.programmed_s, r.vbat);
        if (!r.block_set.empty()) {
            s += "block:  ";
            for (const auto& [index, value] : r.block_set) s += fmt::format(" [{}] = {}", index, value);
            s += "\n";
        }
    }
    if (r.reply) {
        const auto& p = *r.reply;
        // The total in seconds is sleep_s as the reply holds it; it is not computed here from the
        // hours and microseconds beside it.
        s += fmt::format("reply:   {} adjustment; sleep {} h + {} us = {:.6f} s; clck_adj {:.6f}, clck_adj0 {:.6f}; "
                         "def {} h + {} us\n",
                         p.branch, p.tgt.hrs, p.tgt.usecs, p.sleep_s, p.clck_adj, p.clck_adj0, p.def.hrs, p.def.usecs);
        for (const auto& f : p.faults) s += "  fault: " + f + "\n";
    }
    if (r.session.started()) {
        s += fmt::format(
            "session: connect {:.2f} ms, challenge {:.2f} ms, record {:.2f} ms, block {} bytes in {:.2f} ms, "
            "close {:.2f} ms, total {:.2f} ms\n",
            r.session.connect_s * 1000.0, r.session.challenge_s * 1000.0, r.session.record_s * 1000.0,
            r.session.block_bytes, r.session.block_s * 1000.0, r.session.close_s * 1000.0,
            r.session.session_s * 1000.0);
    }
    if (r.ok) {
        // ok picks the line and the comparison only words it, so a visit that is ok can still read
        // "unexpected".
        s += fmt::format("{}: {} ({})\n", r.id, outcome_text(r.outcome), r.outcome == r.expected ? "as expected" : "unexpected");
    } else {
        s += fmt::format("{}: visit FAILED at {}: {}\n", r.id, r.stage, r.error);
    }
    return s;
}

json fleet_json(const fleet_result& r) {
    std::size_t ok = 0;
    std::size_t accepted = 0;
    std::map<std::string, std::size_t> branches;
    json failures = json::array();
    for (const auto& v : r.visits) {
        ok += v.ok ? 1 : 0;
        accepted += v.outcome == visit_outcome::accepted ? 1 : 0;
        if (v.reply) ++branches[v.reply->branch];
        // Details stop at 50 entries to bound the report, while the count goes on: 120 failed
        // visits give "failed" 120 and 50 entries here.
        if (!v.ok && failures.size() < 50) failures.push_back({{"id", v.id}, {"stage", v.stage}, {"error", v.error}});
    }
    // "ok" compares counts, so a fleet without visits is ok. The upload rate uses accepted visits,
    // not ok ones: 90 accepted in 4.5 s give 20 per second, and a wall time of 0 gives 0 instead
    // of a division by zero.
    json j{{"command", "fleet"},
            {"ok", ok == r.visits.size()},
            {"nodes", r.nodes},
            {"rounds", r.rounds},
            {"concurrency", r.concurrency},
            {"visits", r.visits.size()},
            {"succeeded", ok},
            {"failed", r.visits.size() - ok},
            {"accepted", accepted},
            {"prepare_s", r.prepare_s},
            {"wall_s", r.wall_s},
            {"uploads_per_s", r.wall_s > 0.0 ? static_cast<double>(accepted) / r.wall_s : 0.0},
            {"stray_answers", r.stray_answers},
            {"silent", r.silent},
            {"branches", branches},
            {"failures", failures}};
    for (const step_row& row : STEP_ROWS) j[row.json] = summary_json(step_seconds(r, row));
    return j;
}

std::string fleet_text(const fleet_result& r) {
    // j is const, so reading a key that fleet_json does not set is undefined and not an insertion.
    // Rename a key or change its type in both places.
    const json j = fleet_json(r);
    std::string s = fmt::format(
        "fleet: {} node(s) x {} round(s), {} at once: {} visit(s), {} succeeded, {} failed, in {:.3f} s "
        "(blocks built before, in {:.3f} s)\n"
        "uploads per second: {:.2f}\n",
        r.nodes, r.rounds, r.concurrency, r.visits.size(), j["succeeded"].get<std::size_t>(),
        j["failed"].get<std::size_t>(), r.wall_s, r.prepare_s, j["uploads_per_s"].get<double>());
    for (const step_row& row : STEP_ROWS) s += summary_line(row.label, step_seconds(r, row));
    if (r.stray_answers > 0) s += fmt::format("stray time answers: {}\n", r.stray_answers);
    if (r.silent > 0) s += fmt::format("visits left out (a node gone silent): {}\n", r.silent);
    // This list has the same limit of 50 entries, since it is read from the JSON.
    for (const auto& f : j["failures"]) {
        s += fmt::format("  {} failed at {}: {}\n", f["id"].get<std::string>(), f["stage"].get<std::string>(),
                         f["error"].get<std::string>());
    }
    return s;
}

}  // namespace tsn::sim
