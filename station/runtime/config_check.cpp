#include "runtime/config_check.h"

#include <cctype>
#include <exception>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/dry_run_env.h"
#include "common/file_error.h"
#include "common/text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "measure/sigfilt_binding.h"
#include "platform/files.h"
#include "runtime/single_station.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// An error list of the configuration: its file name and the file its
// findings are about. Findings of numbered lists begin with the line number.
struct error_list_kind {
    std::string_view list;
    std::string_view about;
    bool numbered;
};

constexpr error_list_kind ERROR_LISTS[] = {
    {"key_error.txt", "connection_keys", false},
    {"tags_error.txt", "tags.conf", true},
    {"key_vs_tags.txt", "tags.conf + connection_keys", false},
    {"sched_error.txt", "schedule.conf", true},
};

// One finding line as "file:line: text" for a numbered list ("3, Too few
// elements" -> "tags.conf:3: Too few elements"), else "file: text".
std::string finding_line(const error_list_kind& kind, std::string_view line) {
    if (kind.numbered) {
        std::size_t digits = 0;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0) ++digits;
        if (digits > 0 && line.substr(digits).starts_with(", ")) {
            return std::string(kind.about) + ":" + std::string(line.substr(0, digits)) + ": " +
                   std::string(line.substr(digits + 2));
        }
    }
    return std::string(kind.about) + ": " + std::string(line);
}

// The findings of the error lists the load wrote (in memory), in the order
// of the lists.
std::size_t print_findings(const dry_run_env& env, std::ostream& out) {
    const auto written = env.written();
    std::size_t n = 0;
    for (const error_list_kind& kind : ERROR_LISTS) {
        for (const auto& [path, content] : written) {
            if (platform::path_text(path.filename()) != kind.list) continue;
            std::string_view body = content;
            if (body.starts_with(UTF8BOM)) body.remove_prefix(UTF8BOM.size());
            if (body.starts_with(REPORT_TITLE)) body.remove_prefix(REPORT_TITLE.size());
            for (const std::string& line : split_lines(body)) {
                if (line.empty()) continue;
                out << finding_line(kind, line) << '\n';
                ++n;
            }
        }
    }
    return n;
}

}  // namespace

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
    try {
        (void)load_filter_library();
    } catch (const std::exception& e) {
        out << "!! " << e.what() << '\n';
        starts = false;
    }

    std::vector<std::string> console;
    const auto keep = [&console](std::string_view line) { console.push_back(without_styles(line)); };
    std::optional<std::string> failure;
    std::size_t nodes = 0;
    try {
        const char* args[] = {"tsn_base", lang ? lang->c_str() : nullptr};
        const lang_texts tx(choose_app_lang(env, lang ? 2 : 1, args, tsrn_root));
        const key_tag_sched conf(env, tx, tsrn_root, keep, keep, app_folder::create);
        nodes = conf.node_order().size();
    } catch (...) {
        failure = failure_text(std::current_exception());
    }

    for (const std::string& line : console) {
        if (!line.empty()) out << line << '\n';
    }
    const std::size_t findings = print_findings(env, out);
    if (failure) {
        out << "!! " << *failure << '\n';
        starts = false;
    }
    if (!starts) {
        out << "Configuration check failed: the station would not start.\n";
        return 1;
    }
    if (strict && findings > 0) {
        out << "Configuration check failed (--strict): " << nodes << " registered node(s), " << findings
            << " finding(s); the station would start, but every finding counts as a failure.\n";
        return 1;
    }
    out << "Configuration check passed: " << nodes << " registered node(s), " << findings
        << " finding(s); the station would start.\n";
    return 0;
}

}  // namespace tsn
