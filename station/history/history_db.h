// The history database: TSRN_ROOT/private/history.sqlite, one row per stored
// upload (upload_row.h), in WAL mode so that readers on other threads never
// wait for the writer nor it for them. The schema carries its version in
// PRAGMA user_version (HISTORY_SCHEMA); a database of an older version is
// brought up to date when opened, one of a newer version is refused.
//
// Rows are unique by tag and data file name: a row written again (a file
// replaced, or the live row of an upload the fill made first) replaces the
// old one, except that a fill never replaces a row (it knows less than the
// live upload did). The rows are kept in the order of tag and sample time
// (schema 2), so that one node's span is read in one sweep.
//
// Every statement is prepared with its values bound: no text from a node or
// a file ever becomes SQL. A failure of the database (it cannot be opened,
// is read-only, the disk is full, the file is damaged) throws
// std::system_error with the system's error where SQLite knows one, else
// the nearest (read-only file system, no space, I/O error), and SQLite's
// own text; a file that is no database or whose pages do not hold together
// throws history_damaged, a std::system_error of its own.
//
// Threads: a connection belongs to one thread at a time. The writer keeps
// one; every reader (history_reader) opens its own.
//
// On a build without SQLite (Windows) history_built() is false, opening
// throws std::system_error (function not supported) and nothing else is
// reached.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "history/upload_row.h"

namespace tsn {

inline constexpr int HISTORY_SCHEMA = 2;

// The database file is damaged: it is no SQLite database, or its pages do
// not hold together.
class history_damaged : public std::system_error {
public:
    using std::system_error::system_error;
};

// The database's place under a station root.
std::filesystem::path history_path(const std::filesystem::path& tsrn_root);

// False when this build has no SQLite.
bool history_built() noexcept;

// The column names a query may ask for, in table order.
const std::vector<std::string>& history_fields();

// One value of a queried row: none (NULL), a whole number, a real, a text.
using history_cell = std::variant<std::monostate, long long, double, std::string>;

// The number a cell holds, a whole number as a real; none for NULL or a text.
inline std::optional<double> cell_number(const history_cell& c) noexcept {
    if (const auto* d = std::get_if<double>(&c)) return *d;
    if (const auto* w = std::get_if<long long>(&c)) return static_cast<double>(*w);
    return std::nullopt;
}

// The start of the bucket of width seconds, counted from the epoch, that t falls in.
inline long long bucket_start(long long t, long long width) noexcept { return t - ((t % width) + width) % width; }

// Rows of a query, one per upload, flat: the cells of row r are
// cells[r * fields.size()] onwards, in the order of fields.
struct history_rows {
    std::vector<std::string> fields;
    std::vector<history_cell> cells;
    std::size_t size() const noexcept { return fields.empty() ? 0 : cells.size() / fields.size(); }
    const history_cell& at(std::size_t row, std::size_t field) const { return cells.at(row * fields.size() + field); }
};

class history_db {
public:
    enum class mode { write, read };
    // Opens (write: creates, with its folder's parents made by the caller)
    // the database at path. Throws std::system_error.
    history_db(const std::filesystem::path& path, mode how);
    ~history_db();
    history_db(const history_db&) = delete;
    history_db& operator=(const history_db&) = delete;

    // Writes rows in one transaction; replace: a row of the same tag and
    // file replaces the old (the live upload), else it is left (the fill).
    void append(std::span<const upload_row> rows, bool replace = true);

    // The rows of tag with from <= sample time <= to, oldest first, with the
    // fields named (all when empty). Throws std::invalid_argument for a
    // field that is not a column.
    history_rows rows(std::string_view tag, long long from, long long to,
                      const std::vector<std::string>& fields = {});
    // The last n rows of tag, newest first.
    history_rows last(std::string_view tag, std::size_t n, const std::vector<std::string>& fields = {});

    // The data file names the history knows for tag.
    std::vector<std::string> file_names(std::string_view tag);
    // Deletes the rows with a sample time before t; returns how many.
    std::size_t delete_before(long long t);
    // All rows, ordered by tag and sample time, as upload rows (tests and the rebuild's check).
    std::vector<upload_row> all_rows();
    // True when SQLite's quick check finds the file whole (it reads every page).
    bool intact();
    // The newest row of each tag, ordered by tag: one query that looks up
    // each tag's end, however many rows the tags hold.
    std::vector<upload_row> latest_rows();

    struct impl;

private:
    std::unique_ptr<impl> p_;
};

}  // namespace tsn
