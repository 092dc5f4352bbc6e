/*
 * Copies the station's state into one plain view, which the text forms then read without touching
 * the station again. Counters and file faults come first and the history's values next, as these
 * do not need a configuration; the nodes follow, joined by tag with their latest values and
 * sorted. The tag order and the overdue reckoning work on their arguments alone.
 */
#include "web/station_view.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "config/conf_parser.h"
#include "config/report_title.h"
#include "core/file_faults.h"
#include "core/station.h"

namespace tsn::web {

// Digit runs are compared as text, by length and then by digits, so a run of any length cannot
// overflow. "sim-2" and "sim-10" compare 1 digit with 2. "a01" and "a1" have equal numbers, so the
// shorter run puts "a1" first.
bool natural_less(std::string_view a, std::string_view b) noexcept {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // Leading zeros do not count for the number; the shorter run of digits wins a tie.
            std::string_view x = a.substr(i, ie - i);
            std::string_view y = b.substr(j, je - j);
            // For a run of zeros only, find_first_not_of gives npos; min turns it into the run's
            // length, and the number is an empty string.
            const std::string_view xs = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            const std::string_view ys = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            if (xs.size() != ys.size()) return xs.size() < ys.size();
            if (xs != ys) return xs < ys;
            if (x.size() != y.size()) return x.size() < y.size();
            i = ie;
            j = je;
            continue;
        }
        // Compared unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One tag has run out: the one with less left comes first. Equal tags give false, as std::sort
    // requires.
    return a.size() - i < b.size() - j;
}

double overdue_seconds(const station_view& v, const node_view& n) noexcept { return std::nearbyint(v.now) - n.next_wakeup; }

bool overdue_marked(const station_view& v, const node_view& n) noexcept {
    // 0 means no known wake-up; without this test such a node would seem late by the whole time
    // since the epoch.
    return n.next_wakeup > 0 && overdue_seconds(v, n) > 60;
}

namespace {

// The failing set is copied under the lock and the list built after it. Known kinds are reported
// in fixed order and erased from the copy, so what remains are failing kinds outside the list.
std::vector<file_fault_view> file_faults_of(station& stn) {
    static constexpr std::string_view kinds[] = {EVENT_LOG_FILE, CONSOLE_LOG_FILE, STATUS_REPORT_FILE,
                                                 STORED_STATUS_FILE, MIRROR_FILE, DATA_FILE,
                                                 TIMING_DUMP_FILE, DATA_MANAGEMENT, REPORT_FILE};
    std::set<std::string, std::less<>> failing;
    {
        const std::lock_guard<std::mutex> lock(stn.faults.lock);
        failing = stn.faults.failing;
    }
    std::vector<file_fault_view> out;
    for (const std::string_view k : kinds) {
        const auto it = failing.find(k);
        out.push_back({std::string(k), it != failing.end()});
        if (it != failing.end()) failing.erase(it);
    }
    for (const std::string& k : failing) out.push_back({k, true});
    return out;
}

}  // namespace

station_view view_of(station& stn) {
    station_view v;
    v.version = std::string(BTS_VERSION);
    v.start_time = stn.BTS_START_TT.load();
    v.now = stn.now();
    v.counts = stn.metrics.read();
    v.uploads_today = stn.metrics.today(v.now);
    v.files = file_faults_of(stn);
    latest_by_tag latest;
    // The sink is null without a history; then history stays none and no node finds latest values.
    if (const stored_upload_sink* h = stn.stored_uploads.load()) {
        v.history = h->counts();
        latest = h->latest();
    }
    const auto cnf = stn.cnf();
    // Without a configuration the view still carries the counters, times and file faults, with no
    // nodes.
    if (!cnf) return v;
    v.lowbatt = cnf->aprt().get_lowbatt();
    v.registry_findings = cnf->findings().found.size();
    const stat_record rec = cnf->stat_snapshot();
    v.nodes.reserve(rec.data.size());
    for (const auto& [tag, n] : rec.data) {
        const auto it = latest.find(tag);
        v.nodes.push_back({tag, n.id, n.last_ts_num, n.next_schd_num, n.last_vbat,
                           it != latest.end() ? std::optional(it->second) : std::nullopt});
    }
    std::sort(v.nodes.begin(), v.nodes.end(),
              [](const node_view& a, const node_view& b) { return natural_less(a.tag, b.tag); });
    return v;
}

}  // namespace tsn::web
