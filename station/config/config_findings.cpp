/*
 * Turns what a load found wrong into text. One function records a finding for every byte that does
 * not decode, given a file's lines; another condenses the finished list into console lines, with a
 * headline that counts findings by file and then the first few in their one-line form. Nothing is
 * kept between calls: the caller owns the load_findings and passes it in.
 */
#include "config/config_findings.h"

#include <cstdio>
#include <map>

#include "common/text.h"
#include "platform/files.h"

namespace tsn {

namespace {

// How many findings the summary shows in full; the check lists them all.
constexpr std::size_t SHOWN_IN_SUMMARY = 10;

}  // namespace

std::string config_finding::shown() const {
    return file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + text;
}

void add_undecodable(load_findings& to, std::string_view file, const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const undecodable_byte& b : undecodable_bytes(lines[i])) {
            char value[8];
            // The text is "0x" and two hex digits, so value + 2 below skips the prefix: 0xe9
            // reappears as \xe9.
            std::snprintf(value, sizeof value, "0x%02x", b.value);
            to.add(std::string(file), static_cast<long long>(i + 1),
                   "byte " + std::to_string(b.position) + " of the line (" + value +
                       ") is not UTF-8 and is read as \\x" + std::string(value + 2) + "; save the file as UTF-8");
        }
    }
}

std::vector<std::string> findings_summary(const load_findings& f) {
    if (f.found.empty()) return {};
    // Each file once, in the order of its first finding, with its count.
    std::vector<std::string> order;
    std::map<std::string, std::size_t> count;
    for (const config_finding& c : f.found) {
        // A finding that an error list also holds is counted under that list's path, not under the
        // configuration file it is about.
        const std::string where = c.list ? platform::path_text(*c.list) : c.file;
        // operator[] starts a new name at 0, so the test holds just once per name. The map sorts
        // by name; order keeps the sequence of first findings.
        if (count[where]++ == 0) order.push_back(where);
    }
    std::string files;
    for (const std::string& where : order) {
        files += (files.empty() ? "" : ", ") + where + " (" + std::to_string(count[where]) + ")";
    }
    std::vector<std::string> lines{"!! " + std::to_string(f.found.size()) + " configuration finding(s): see " + files +
                                   "; tsn_base --check-config lists each with its file and line"};
    for (std::size_t i = 0; i < f.found.size() && i < SHOWN_IN_SUMMARY; ++i) {
        lines.push_back("!!   " + f.found[i].shown());
    }
    // With 12 findings, ten are shown and this line says "2 more"; with exactly ten it is left
    // out.
    if (f.found.size() > SHOWN_IN_SUMMARY) {
        lines.push_back("!!   ... and " + std::to_string(f.found.size() - SHOWN_IN_SUMMARY) + " more");
    }
    return lines;
}

}  // namespace tsn
