/*
 * Loads a station root's configuration through a dry_run_env and turns the outcome into a printed
 * report and a result of 0 or 1; a second function shows a load's findings on a station's console.
 * Without a station root the check ends at once. Otherwise filter library faults, console lines,
 * findings and a load failure are all gathered before the verdict, so one run shows them together.
 */
#include "runtime/config_check.h"

#include <exception>
#include <ostream>
#include <vector>

#include "common/dry_run_env.h"
#include "common/file_error.h"
#include "common/text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/console.h"
#include "core/spooler.h"
#include "measure/sigfilt_binding.h"
#include "platform/files.h"
#include "runtime/single_station.h"

namespace tsn {

namespace fs = std::filesystem;

int check_config(const fs::path& tsrn_root, const std::optional<std::string>& lang, std::ostream& out, bool strict) {
    dry_run_env env;
    std::error_code ec;
    out << "# Checking the station root " << platform::path_text(fs::absolute(tsrn_root, ec)) << '\n';
    if (const auto missing = no_station_root(env, tsrn_root)) {
        out << "!! " << *missing << "\n"
            << "Configuration check failed: the station would not start.\n";
        return 1;
    }

    bool starts = true;
    // A filter library that fails to load settles the verdict, but the check goes on so that the
    // configuration's findings are printed too.
    try {
        (void)load_filter_library();
    } catch (const std::exception& e) {
        out << "!! " << e.what() << '\n';
        starts = false;
    }

    // console and found live outside the try block, so what the load reported before it threw is
    // still printed.
    std::vector<std::string> console;
    const auto keep = [&console](std::string_view line) { console.push_back(without_styles(line)); };
    std::optional<std::string> failure;
    std::size_t nodes = 0;
    load_findings found;
    try {
        // Mimics the station's own argv: with "ja" the count is 2 and args[1] is the language;
        // without one the count is 1, which leaves the null entry out.
        const char* args[] = {"tsn_base", lang ? lang->c_str() : nullptr};
        const lang_texts tx(choose_app_lang(env, lang ? 2 : 1, args, tsrn_root));
        const key_tag_sched conf(env, tx, tsrn_root, keep, keep, app_folder::create, PLAIN_STYLES, &found);
        nodes = conf.node_order().size();
    } catch (...) {
        failure = failure_text(std::current_exception());
    }

    for (const std::string& line : console) {
        if (!line.empty()) out << line << '\n';
    }
    // Every finding with the file and line it is about, the error lists' ones
    // with the detail their fixed texts leave out.
    for (const config_finding& f : found.found) out << f.shown() << '\n';
    const std::size_t findings = found.found.size();
    if (failure) {
        out << "!! " << *failure << '\n';
        starts = false;
    }
    if (!starts) {
        out << "Configuration check failed: the station would not start.\n";
        return 1;
    }
    // Reached only when the station would start: with one finding the result is 1 under strict and
    // 0 otherwise.
    if (strict && findings > 0) {
        out << "Configuration check failed (--strict): " << nodes << " registered node(s), " << findings
            << " finding(s); the station would start, but every finding counts as a failure.\n";
        return 1;
    }
    out << "Configuration check passed: " << nodes << " registered node(s), " << findings
        << " finding(s); the station would start.\n";
    return 0;
}

void show_findings(station& stn, const load_findings& found) {
    for (const std::string& line : findings_summary(found)) prt_spooler(stn, stn.style.paint(tone::strng, line));
}

}  // namespace tsn
