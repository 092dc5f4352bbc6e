#include "runtime/data_manage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/file_env.h"
#include "common/file_error.h"
#include "common/mirror.h"
#include "common/text.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/conf_in_force.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/file_faults.h"
#include "core/spooler.h"
#include "core/state.h"
#include "device/upload_store.h"
#include "platform/files.h"

namespace tsn {

namespace {

namespace fs = std::filesystem;

bool has_ext(const fs::path& p, std::string_view dot_ext) {
    return ascii_lower(platform::path_text(p.filename())).ends_with(dot_ext);
}

// "# <local time>" at the head of the start, double-start and completion lines.
std::string stamp(const station& stn) { return "# " + now_text(stn); }

// A failure the pass reports and goes past: to the event log and the console.
void report(station& stn, const std::string& text) {
    put_log(stn, text);
    prt_spooler(stn, text);
}

// The regular files directly in dir (links not followed), oldest first
// (character-code order of the names). Throws when dir cannot be listed.
std::vector<fs::path> regular_files(file_env& env, const fs::path& dir) {
    std::vector<folder_entry> files;
    for (auto& e : env.list(dir)) {
        if (e.type == fs::file_type::regular) files.push_back(std::move(e));
    }
    std::sort(files.begin(), files.end(), [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    std::vector<fs::path> out;
    out.reserve(files.size());
    for (auto& e : files) out.push_back(std::move(e.path));
    return out;
}

// The names of the tag folders directly in dir, sorted: real folders (not
// links to elsewhere) named like a registered tag. Each is a name listed in
// dir, so a single path component, whatever the registered tags hold.
std::vector<std::string> tag_folders(file_env& env, const fs::path& dir, const std::map<std::string, std::string>& ids) {
    std::vector<std::string> out;
    for (auto& e : env.list(dir)) {
        if (ids.count(e.name) != 0 && e.type == fs::file_type::directory) out.push_back(std::move(e.name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Files dated ahead ------------------------------------------------------------

constexpr const char* STAMP_PATTERN = "%Y%m%d%H%M%S";  // the data file names' time stamp
constexpr std::size_t STAMP_SIZE = 14;
constexpr std::size_t NAMES_SHOWN = 3;  // names of files dated ahead in a report line

// Two digits of s at i as a number.
int two_digits(std::string_view s, std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

// stem is a time stamp of STAMP_PATTERN: 14 digits, a month, a day of that
// month and a time of day (second 60 included, as strftime may write it).
bool is_time_stamp(std::string_view stem) {
    if (stem.size() != STAMP_SIZE) return false;
    if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const int year = two_digits(stem, 0) * 100 + two_digits(stem, 2);
    const int month = two_digits(stem, 4);
    const int day = two_digits(stem, 6);
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return two_digits(stem, 8) <= 23 && two_digits(stem, 10) <= 59 && two_digits(stem, 12) <= 60;
}

// The time stamp of the latest time a data file may be dated, for a run at now.
std::string ahead_bound(double now) { return local_time_text(now + FUTURE_LIMIT, STAMP_PATTERN); }

// stem is a time stamp after bound (ahead_bound). A bound of another width
// lies before the year 1000 (every stamp is after it) or after 9999 (none is).
bool dated_after(std::string_view stem, std::string_view bound) {
    if (!is_time_stamp(stem)) return false;
    if (bound.size() != STAMP_SIZE) return bound.size() < STAMP_SIZE;
    return stem > bound;
}

// ---- One pass ---------------------------------------------------------------------

// Pauses for uploads; false when a stop request ends the folder loop.
bool check(station& stn, dm_run_waits& run) {
    chk_tcp_threads(stn, run);
    return !stn.STOP_DATA_MAN;
}

// Deletes the files older than the newest keep (oldest first). A
// file that cannot be deleted is reported and stays among the kept files;
// the next one is tried. The newest keep files are never deleted, even when
// an older one could not be.
void trim_generations(station& stn, std::vector<fs::path>& listed, std::size_t keep) {
    if (listed.size() <= keep) return;
    const std::size_t surplus = listed.size() - keep;
    std::vector<fs::path> kept;
    kept.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i < surplus) {
            try {
                stn.fs.remove(listed[i]);
                continue;
            } catch (const fs::filesystem_error& e) {
                report(stn, failure_text(e));
            }
        }
        kept.push_back(std::move(listed[i]));
    }
    listed = std::move(kept);
}

// Deletes the mirror folder's files of the kind that are not among the
// source's kept files (names compared in lower case). A failure is reported
// and passed over.
void clean_mirror(station& stn, const fs::path& mirror_tag_dir, const std::vector<fs::path>& kept, std::string_view dot_ext) {
    std::set<std::string> keep;
    for (const auto& f : kept) keep.insert(ascii_lower(platform::path_text(f.filename())));
    for (const auto& f : regular_files(stn.fs, mirror_tag_dir)) {
        const std::string name = ascii_lower(platform::path_text(f.filename()));
        if (!name.ends_with(dot_ext) || keep.count(name) != 0) continue;
        try {
            stn.fs.remove(f);
        } catch (const fs::filesystem_error& e) {
            report(stn, "Ignored: " + failure_text(e));
        }
    }
}

// Takes the files whose names (before the extension of dot_ext's length)
// are dated after bound out of listed, which keeps its order; returns them.
std::vector<fs::path> take_dated_ahead(std::vector<fs::path>& listed, std::size_t ext_size, std::string_view bound) {
    std::vector<fs::path> ahead;
    std::vector<fs::path> rest;
    rest.reserve(listed.size());
    for (auto& f : listed) {
        const std::string name = platform::path_text(f.filename());
        const std::string_view stem = std::string_view(name).substr(0, name.size() - std::min(ext_size, name.size()));
        (dated_after(stem, bound) ? ahead : rest).push_back(std::move(f));
    }
    listed = std::move(rest);
    return ahead;
}

// One line for the files dated ahead in dir, naming the first few: to the
// event log and, as a warning, to the console.
void report_dated_ahead(station& stn, const fs::path& dir, const std::vector<fs::path>& ahead, double now) {
    std::string names;
    for (std::size_t i = 0; i < ahead.size() && i < NAMES_SHOWN; ++i) {
        if (i > 0) names += ", ";
        names += platform::path_text(ahead[i].filename());
    }
    if (ahead.size() > NAMES_SHOWN) names += ", ...";
    const std::string text =
        fill("%s: %d file(s) dated more than a day ahead of %s left in place, not counted as generations (%s)",
             {platform::path_text(dir), static_cast<long long>(ahead.size()), date_time_text(now), names});
    put_log(stn, text);
    prt_spooler(stn, stn.style.paint(tone::strng, "!! " + text));
}

struct file_counts {
    long long of_kind = 0;
    long long kept = 0;
    long long copied = 0;
};

// Where one pass works and what it keeps.
struct pass_setup {
    fs::path src_dir;      // src_root[/sub_folder]
    fs::path mirror_root;  // the application folder
    fs::path mirror_dir;   // mirror_root[/sub_folder]
    std::string dot_ext;   // "." + the extension, in lower case
    long long data_gen;    // generations kept per tag (0: all)
    bool copy;             // mirror the data files
    double now;            // the run's time
    std::string bound;     // ahead_bound(now): data files dated after it are no generations
};

// One tag's folder: files of another kind removed, surplus generations
// dropped, the mirror cleaned and filled. None when a check stopped the pass.
std::optional<file_counts> manage_tag(station& stn, const pass_setup& p, const std::string& tag, dm_run_waits& run) {
    if (!check(stn, run)) return std::nullopt;
    std::vector<fs::path> data_files;
    for (auto& f : regular_files(stn.fs, p.src_dir / platform::path_of_text(tag))) {
        if (has_ext(f, p.dot_ext)) {
            data_files.push_back(std::move(f));
        } else {
            stn.fs.remove(f);
        }
    }
    file_counts here;
    here.of_kind = static_cast<long long>(data_files.size());
    if (!check(stn, run)) return std::nullopt;

    if (p.data_gen > 0) {
        // Files dated ahead are kept, mirrored like the others and never
        // counted, so none of them can push a genuine file out.
        std::vector<fs::path> ahead = take_dated_ahead(data_files, p.dot_ext.size(), p.bound);
        trim_generations(stn, data_files, static_cast<std::size_t>(p.data_gen));
        if (!ahead.empty()) {
            report_dated_ahead(stn, p.src_dir / platform::path_of_text(tag), ahead, p.now);
            data_files.insert(data_files.end(), std::make_move_iterator(ahead.begin()),
                              std::make_move_iterator(ahead.end()));
        }
    }
    here.kept = static_cast<long long>(data_files.size());
    if (!check(stn, run)) return std::nullopt;

    const fs::path mirror_tag_dir = p.mirror_dir / platform::path_of_text(tag);
    create_folders_under(stn.fs, p.mirror_root, mirror_tag_dir);
    if (p.copy && p.data_gen > 0) clean_mirror(stn, mirror_tag_dir, data_files, p.dot_ext);
    if (!check(stn, run)) return std::nullopt;

    if (!p.copy) return here;
    for (const auto& f : data_files) {
        chk_tcp_threads(stn, run);
        if (stn.STOP_DATA_MAN) break;
        try {
            const copy_notice notice = [&stn](std::vector<std::string> lines) {
                if (stn.VERBOSE) prt_spooler(stn, std::move(lines));
            };
            if (mirror_file(stn.fs, f, mirror_tag_dir / f.filename(), notice)) ++here.copied;
        } catch (const std::exception& e) {
            report(stn, "Ignored: " + failure_text(e));
        }
    }
    return here;
}

void run_pass(station& stn, const key_tag_sched& conf, const fs::path& src_root, const fs::path& mirror_root, long long data_gen,
              std::string_view ext, bool copy, const std::optional<std::string>& sub_folder, dm_run_waits& run) {
    if (stn.D_DIR_BUSY) {
        put_log(stn, stn.tx.base[msg::m0030]);
        prt_spooler(stn, stn.style.paint(tone::strng, stamp(stn) + stn.tx.base[msg::m0040]));
        return;
    }
    prt_spooler(stn, stn.style.paint(tone::grbg, stamp(stn) + stn.tx.base[msg::m0050] +
                (sub_folder ? " (" + *sub_folder + ")" : std::string())));
    const double t_start = stn.now();
    const pass_setup p{sub_folder ? src_root / *sub_folder : src_root,
                       mirror_root,
                       sub_folder ? mirror_root / *sub_folder : mirror_root,
                       "." + ascii_lower(ext),
                       data_gen,
                       copy,
                       t_start,
                       ahead_bound(t_start)};

    std::vector<std::string> tags;
    try {
        tags = tag_folders(stn.fs, p.src_dir, conf.ids());
    } catch (const std::exception& e) {
        report(stn, fill("No src dir (%s)", {failure_text(e)}));
        return;
    }

    stn.D_DIR_BUSY = true;
    file_counts total;
    try {
        const std::size_t n_tags = tags.size();
        for (std::size_t n = 1; n <= n_tags; ++n) {
            const std::string& tag = tags[n - 1];
            const std::optional<file_counts> here = manage_tag(stn, p, tag, run);
            if (!here) break;
            total.of_kind += here->of_kind;
            total.kept += here->kept;
            total.copied += here->copied;
            if (stn.VERBOSE) {
                prt_spooler(stn, fmt::format("#### data_manage[{:03d}/{:03d}]@", n, n_tags) +
                                     fill("%-20s%d->%d/%d", {tag, here->of_kind, here->kept, here->copied}));
            }
            sleep_s(0.01);
        }
    } catch (...) {
        // The pass fails: let upload workers waiting for the tree go on.
        stn.D_DIR_BUSY = false;
        throw;
    }
    stn.D_DIR_BUSY = false;

    prt_spooler(stn, stn.style.paint(tone::grbg, stamp(stn) +
                fill(stn.tx.base[msg::m0060], {total.of_kind, total.kept, total.copied, stn.now() - t_start})));
}


}  // namespace

bool name_dated_ahead(std::string_view stem, double now) { return dated_after(stem, ahead_bound(now)); }

std::vector<dm_pass> dm_passes(std::string_view file_type) {
    if (file_type == "csv" || file_type == "summary_csv") return {{"csv", std::nullopt}};
    if (file_type == "tsn") return {{"tsn", std::nullopt}};
    if (file_type == "summary_csv+tsn") return {{"csv", std::nullopt}, {"tsn", std::string(PLUS_TSN_DIR)}};
    throw std::invalid_argument("Unknown file type for data management: " + std::string(file_type));
}

void chk_tcp_threads(station& stn, dm_run_waits& run) {
    for (double t = stn.now();;) {
        stn.UDP_TCP_STAT.drop_older_than(t - MARK_STALE);
        const mark_hold held = stn.UDP_TCP_STAT.holding(t);
        if (held.connected == 0 && (held.waiting == 0 || run.unconnected >= UNCONNECTED_RUN_WAIT)) break;
        if (stn.STOP_DATA_MAN) {
            stn.D_DIR_BUSY = true;
            return;
        }
        if (stn.VERBOSE && stn.D_DIR_BUSY) prt_spooler(stn, "** Stop data_manage");
        stn.D_DIR_BUSY = false;
        sleep_s(0.1);
        const double next = stn.now();
        // A clock set back adds nothing.
        if (held.connected == 0) run.unconnected += std::max(0.0, next - t);
        t = next;
    }
    if (stn.VERBOSE && !stn.D_DIR_BUSY) prt_spooler(stn, "** Start data_manage");
    stn.D_DIR_BUSY = true;
}

void data_manage(station& stn, const fs::path& src_root, const fs::path& mirror_root, long long data_gen,
                 std::string_view file_type, bool copy) {
    std::vector<dm_pass> passes;
    std::shared_ptr<const key_tag_sched> conf;
    try {
        passes = dm_passes(file_type);
        conf = conf_in_force(stn, "data management started without a configuration");
    } catch (...) {
        my_raise(stn, std::current_exception(), "data_manage");
        return;
    }
    dm_run_waits run;
    for (const auto& p : passes) {
        // A fault of the file system (the application folder went away, a
        // full disk) ends the pass; the next pass mirrors what is missing.
        // Anything else is a fault of the station.
        try {
            survive_file_fault(stn, DATA_MANAGEMENT,
                               [&] { run_pass(stn, *conf, src_root, mirror_root, data_gen, p.ext, copy, p.sub_folder, run); });
        } catch (...) {
            my_raise(stn, std::current_exception(), "data_manage");
        }
    }
}

}  // namespace tsn
