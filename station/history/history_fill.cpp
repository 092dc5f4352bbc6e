#include "history/history_fill.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "common/text_file.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t HEAD_BYTES = 4096;  // a summary block with its Ident and Tag lines is about 1.3 KB
constexpr std::size_t BATCH = 500;

// The first bytes of a file; none when it cannot be read.
std::optional<std::string> read_head(file_env& files, const fs::path& path) {
    try {
        const int fd = files.open(path, open_as::read, fs::perms::none);
        std::string buf(HEAD_BYTES, '\0');
        std::size_t got = 0;
        try {
            while (got < buf.size()) {
                const std::size_t n = files.read(fd, std::span<char>(buf.data() + got, buf.size() - got), path);
                if (n == 0) break;
                got += n;
            }
        } catch (...) {
            files.close(fd, path);
            throw;
        }
        files.close(fd, path);
        buf.resize(got);
        return buf;
    } catch (const std::exception&) {
        return std::nullopt;  // gone meanwhile (data management), or unreadable: passed over
    }
}

std::vector<folder_entry> list_or_none(file_env& files, const fs::path& dir) {
    try {
        return files.list(dir);
    } catch (const std::exception&) {
        return {};
    }
}

// The rows of one tag folder's files the history does not know yet.
void fill_tag(file_env& files, history_db& db, const folder_entry& folder, std::optional<long long> oldest,
              fill_result& out, std::vector<upload_row>& batch) {
    std::vector<std::string> known_list = db.file_names(folder.name);
    const std::set<std::string> known(known_list.begin(), known_list.end());
    std::vector<folder_entry> entries = list_or_none(files, folder.path);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const folder_entry& e : entries) {
        if (e.type != fs::file_type::regular || !e.name.ends_with(".csv") || is_atomic_temp_name(e.name)) continue;
        ++out.files;
        if (known.contains(e.name)) continue;
        const auto t = file_name_time(e.name);
        if (!t || (oldest && *t < *oldest)) continue;
        const auto bytes = read_head(files, e.path);
        if (!bytes) continue;
        const auto head = read_data_file_head(*bytes);
        if (!head) continue;
        auto row = make_row(folder.name, head->id, e.name, head->full ? "csv" : "summary_csv", head->summary, std::nullopt);
        if (!row) continue;
        batch.push_back(std::move(*row));
        ++out.added;
        if (batch.size() >= BATCH) {
            db.append(batch, false);
            batch.clear();
        }
    }
}

}  // namespace

fill_result fill_history(file_env& files, history_db& db, const fs::path& root, const fill_progress& progress,
                         const std::atomic<bool>* stop, std::optional<long long> oldest) {
    std::vector<folder_entry> tags;
    for (folder_entry& e : list_or_none(files, root)) {
        if (e.type == fs::file_type::directory && !e.name.starts_with("+")) tags.push_back(std::move(e));
    }
    std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    fill_result out;
    std::vector<upload_row> batch;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (stop != nullptr && *stop) break;
        fill_tag(files, db, tags[i], oldest, out, batch);
        if (progress) progress(i + 1, tags.size());
    }
    if (!batch.empty()) db.append(batch, false);
    return out;
}

}  // namespace tsn
