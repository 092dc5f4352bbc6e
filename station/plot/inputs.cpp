/*
 * Turns the names a caller gives, files and folders mixed, into one list of data files in time
 * order, cut to the newest ones. Folders are expanded first, then files without a stamp in their
 * name are opened for the one in their header, and then the list is sorted and trimmed. Folder
 * problems are collected as messages beside the files, so one bad folder does not stop the others.
 */
#include "plot/inputs.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/file_env.h"
#include "common/text_file.h"
#include "plot/full_csv.h"

namespace tsn::plot {
namespace {

// The type of what path names, links followed; unknown when it cannot be
// asked.
std::filesystem::file_type type_of(file_env& env, const std::filesystem::path& path) {
    try {
        const auto info = env.stat(path);
        return info ? info->type : std::filesystem::file_type::not_found;
    } catch (const std::system_error&) {
        return std::filesystem::file_type::unknown;
    }
}

bool is_csv_name(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return ext == ".csv";
}

}  // namespace

input_selection select_inputs(const std::vector<std::string>& names, std::size_t last) {
    file_env env;
    return select_inputs(env, names, last);
}

input_selection select_inputs(file_env& env, const std::vector<std::string>& names, std::size_t last) {
    input_selection out;
    for (const std::string& name : names) {
        const std::filesystem::path path = name;
        // Whatever is not known to be a folder is kept as a file, even a missing path or one whose
        // type cannot be asked; its name need not end in .csv.
        if (type_of(env, path) != std::filesystem::file_type::directory) {
            out.files.push_back({path, stamp_of_name(path.filename().string())});
            continue;
        }
        std::vector<folder_entry> entries;
        try {
            entries = env.list(path);
        } catch (const std::system_error& e) {
            out.errors.push_back(fmt::format("{}: cannot list the folder: {}", name, e.code().message()));
            continue;
        }
        std::size_t found = 0;
        for (const folder_entry& entry : entries) {
            // A link counts when it leads to a regular file.
            const bool regular = entry.type == std::filesystem::file_type::regular ||
                                 (entry.type == std::filesystem::file_type::symlink &&
                                  type_of(env, entry.path) == std::filesystem::file_type::regular);
            if (!regular) continue;
            if (is_atomic_temp_name(entry.name) || !is_csv_name(entry.name)) continue;
            out.files.push_back({entry.path, stamp_of_name(entry.name)});
            ++found;
        }
        // Counts this folder's files alone, so an empty folder is reported even when other names
        // gave files.
        if (found == 0) out.errors.push_back(fmt::format("{}: no .csv data files in the folder", name));
    }
    for (input_file& f : out.files) {
        // The name comes first because it costs no file access. A file that has no stamp in its
        // header either, or cannot be read, stays undated.
        if (!f.stamp) f.stamp = stamp_of_header(env, f.path);
    }
    // Oldest first; undated files before every dated one; ties by path so
    // that the choice does not depend on the order of a folder listing.
    std::stable_sort(out.files.begin(), out.files.end(), [](const input_file& a, const input_file& b) {
        // An absent stamp compares less than a present one. Stamps are all fourteen digits, year
        // first, so text order is time order: "20240301120000" precedes "20240301120001".
        if (a.stamp != b.stamp) return a.stamp < b.stamp;
        return a.path < b.path;
    });
    // The oldest stand at the front and go first, undated ones before them: of 5 files with last =
    // 3, the first 2 are dropped. A last of 0 drops everything.
    if (out.files.size() > last) {
        out.dropped = out.files.size() - last;
        out.files.erase(out.files.begin(), out.files.begin() + static_cast<std::ptrdiff_t>(out.dropped));
    }
    return out;
}

}  // namespace tsn::plot
