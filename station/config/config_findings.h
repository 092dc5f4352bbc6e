// What a configuration load found wrong, in one place: the findings of the
// error lists (key_error.txt, tags_error.txt, key_vs_tags.txt,
// sched_error.txt) with the detail their fixed line texts leave out, and the
// findings no error list holds (parameter lines, bytes that are not UTF-8,
// key files that cannot be read or repeat another, tags that cannot name a
// folder, an application folder a start would create). The load fills it as
// it goes; the start-up, every reload and the configuration check show it.
//
// Plain values; any thread may read a copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

// One finding, about one file of the station root and, for a text file, one line.
struct config_finding {
    // The file as the operator finds it: relative to TSRN_ROOT with "/"
    // ("app_root.conf", "connection_keys/A12.key"), or an absolute path.
    std::string file;
    long long line = 0;  // 1 for the first line; 0: about the whole file
    std::string text;    // what is wrong, with its detail
    // The error list that also holds it (in its own fixed text); none when
    // only the load's findings tell it.
    std::optional<std::filesystem::path> list;

    // "file:line: text", or "file: text" without a line.
    std::string shown() const;
};

// The findings of one load, in the order it made them.
struct load_findings {
    std::vector<config_finding> found;

    void add(std::string file, long long line, std::string text,
             std::optional<std::filesystem::path> list = std::nullopt) {
        found.push_back({std::move(file), line, std::move(text), std::move(list)});
    }
};

// A finding for every byte of lines (the lines of file, each without its
// line break) that is not UTF-8: its line, its place in the line and its value.
void add_undecodable(load_findings& to, std::string_view file, const std::vector<std::string>& lines);

// The console summary of a load: one line naming every file that holds a
// finding (error lists with their path as the station writes them and their
// count, other files as found under TSRN_ROOT) and pointing at the
// configuration check; then the first findings themselves with their detail,
// one a line. No lines for a load without findings. Each line starts "!! ".
std::vector<std::string> findings_summary(const load_findings& f);

}  // namespace tsn
