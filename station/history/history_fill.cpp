/*
 * Builds history rows from the data files already lying in the tag folders under a root, and opens
 * the database such a fill writes to. Folders are taken in name order; in each, the names the
 * database already holds are passed over, and of every other candidate only the head is read and
 * parsed into a row. Rows gather in one batch shared by all folders, which is appended without
 * replacing, so a row written meanwhile by a live upload stays. A folder or file that cannot be
 * read is skipped, while a database failure ends the fill with an exception.
 */
#include "history/history_fill.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "common/text_file.h"
#include "common/time_text.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// A summary block with its Ident and Tag lines is about 1.3 KB; a container's
// head with the block's summary values 512 bytes.
constexpr std::size_t HEAD_BYTES = 4096;
constexpr std::size_t BATCH = 500;

// The first bytes of a file; none when it cannot be read.
std::optional<std::string> read_head(file_env& files, const fs::path& path) {
    try {
        const int fd = files.open(path, open_as::read, fs::perms::none);
        std::string buf(HEAD_BYTES, '\0');
        std::size_t got = 0;
        // A read may return fewer bytes than asked, so it repeats until the buffer is full or a
        // read gives 0, the end of the file; a shorter file yields just its own bytes.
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
// The row of a data file's head: a CSV file's, or a container file's by the reader.
std::optional<upload_row> row_of(const std::string& bytes, const std::string& tag, const std::string& name,
                                 const container_reader& containers) {
    if (name.ends_with(".tsn")) {
        // An empty reader is never called here: fill_tag lets .tsn names through only when one was
        // given.
        const auto u = containers(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), tag, name);
        if (!u) return std::nullopt;
        return make_row(tag, u->id, name, u->file_type, u->summary_text, std::nullopt);
    }
    const auto head = read_data_file_head(bytes);
    if (!head) return std::nullopt;
    return make_row(tag, head->id, name, head->full ? "csv" : "summary_csv", head->summary, std::nullopt);
}

void fill_tag(file_env& files, history_db& db, const folder_entry& folder, std::optional<long long> oldest,
              const container_reader& containers, fill_result& out, std::vector<upload_row>& batch) {
    std::vector<std::string> known_list = db.file_names(folder.name);
    const std::set<std::string> known(known_list.begin(), known_list.end());
    std::vector<folder_entry> entries = list_or_none(files, folder.path);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const folder_entry& e : entries) {
        const bool data_file = e.name.ends_with(".csv") || (containers && e.name.ends_with(".tsn"));
        if (e.type != fs::file_type::regular || !data_file || is_atomic_temp_name(e.name)) continue;
        ++out.files;
        if (known.contains(e.name)) continue;
        // The time comes from the name, so files without one or older than the limit are dropped
        // before any is opened.
        const auto t = file_name_time(e.name);
        if (!t || (oldest && *t < *oldest)) continue;
        const auto bytes = read_head(files, e.path);
        if (!bytes) continue;
        auto row = row_of(*bytes, folder.name, e.name, containers);
        if (!row) continue;
        batch.push_back(std::move(*row));
        ++out.added;
        // With 1200 new rows, two appends of 500 run here and fill_history writes the last 200.
        // Each append is one transaction, so a failure loses at most the batch in hand.
        if (batch.size() >= BATCH) {
            db.append(batch, false);
            batch.clear();
        }
    }
}

}  // namespace

fill_result fill_history(file_env& files, history_db& db, const fs::path& root, const fill_progress& progress,
                         const std::atomic<bool>* stop, std::optional<long long> oldest,
                         const container_reader& containers) {
    std::vector<folder_entry> tags;
    for (folder_entry& e : list_or_none(files, root)) {
        if (e.type == fs::file_type::directory && !e.name.starts_with("+")) tags.push_back(std::move(e));
    }
    std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    fill_result out;
    std::vector<upload_row> batch;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // Looked at between folders only: a folder once begun is finished, and the rows gathered
        // so far are still written below.
        if (stop != nullptr && *stop) break;
        fill_tag(files, db, tags[i], oldest, containers, out, batch);
        if (progress) progress(i + 1, tags.size());
    }
    if (!batch.empty()) db.append(batch, false);
    return out;
}

// An empty moved_to on return means the existing database was kept or a new one made in its place.
// Only damage leads to the move; other failures to open, such as a read-only file, reach the
// caller.
std::unique_ptr<history_db> open_for_rebuild(file_env& files, const fs::path& path, double now, fs::path& moved_to) {
    moved_to.clear();
    try {
        auto db = std::make_unique<history_db>(path, history_db::mode::write);
        if (db->intact()) return db;
    } catch (const history_damaged&) {
    }
    moved_to = path;
    moved_to += ".damaged-" + local_time_text(now, "%Y%m%d%H%M%S");
    // The connection above is closed by now, as db ended with the try block. The -wal and -shm
    // files must move too, or SQLite would meet the old log beside the new database; the suffix
    // goes last, as in history.sqlite.damaged-20250102030405-wal, so the moved set still belongs
    // together.
    for (const char* part : {"", "-wal", "-shm"}) {
        fs::path from = path, to = moved_to;
        from += part;
        to += part;
        if (files.stat(from)) files.rename(from, to);
    }
    return std::make_unique<history_db>(path, history_db::mode::write);
}

}  // namespace tsn
