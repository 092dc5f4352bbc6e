// The history database on SQLite.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "history/history_db.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// The columns after the key columns, in table order; the summary columns follow.
struct column {
    const char* name;
    const char* type;
};
constexpr column HEAD_COLUMNS[] = {
    {"tag", "TEXT NOT NULL"},      {"node_id", "TEXT NOT NULL"},   {"sample_time", "INTEGER NOT NULL"},
    {"slot_time", "REAL"},         {"next_wake", "REAL"},          {"clock_raw", "REAL"},
    {"clock_factor", "REAL"},      {"session_sec", "REAL"},        {"battery_volts", "REAL"},
    {"hw_error", "TEXT"},          {"temperature", "REAL"},        {"rssi", "REAL"},
    {"file_name", "TEXT NOT NULL"}, {"file_type", "TEXT NOT NULL"},
};
constexpr std::size_t HEAD_COUNT = std::size(HEAD_COLUMNS);

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
    int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (err == 0) {
        switch (rc & 0xff) {
        case SQLITE_READONLY: err = EROFS; break;
        case SQLITE_FULL: err = ENOSPC; break;
        case SQLITE_CANTOPEN: err = ENOENT; break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: err = EBUSY; break;
        case SQLITE_NOMEM: err = ENOMEM; break;
        default: err = EIO; break;  // SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_IOERR and the rest
        }
    }
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
        throw history_damaged(err, std::generic_category(), what + ": " + text);
    }
    throw std::system_error(err, std::generic_category(), what + ": " + text);
}

// The values the charts draw, after tag and sample time: a covering index
// of them is a narrow copy of the table that a chart's query reads alone
// (a fifth of the bytes of whole rows).
constexpr const char* CHART_COLUMNS[] = {"battery_volts", "temperature", "rssi",     "clock_factor", "VelRmsX",
                                         "VelRmsY",       "VelRmsZ",     "VelRms3D", "HAccRmsX",     "HAccRmsY",
                                         "HAccRmsZ",      "HAccRms3D"};

// The table of schema 2: clustered by tag and sample time (a table without
// rowid whose key leads with them), so that a node's span is read from
// neighbouring pages, though a thousand nodes' uploads arrive interleaved,
// and a query needs no lookup from an index into the table; and the index
// of the chart values. Schema 1 kept the rows in arrival order with an
// index on (tag, sample time).
std::string create_sql() {
    std::string s = "CREATE TABLE uploads (";
    for (std::size_t i = 0; i < HEAD_COUNT; ++i) s += std::string(i ? ", " : "") + HEAD_COLUMNS[i].name + " " + HEAD_COLUMNS[i].type;
    for (const std::string_view k : SUMMARY_KEYS) s += ", \"" + std::string(k) + "\" REAL";
    s += ", PRIMARY KEY (tag, sample_time, file_name), UNIQUE (tag, file_name)) WITHOUT ROWID;"
         "CREATE INDEX uploads_chart ON uploads (tag, sample_time";
    for (const char* c : CHART_COLUMNS) s += std::string(", \"") + c + "\"";
    return s + ");";
}

// Schema 1 to 2: the rows copied into the clustered table in its order.
std::string upgrade_1_sql() {
    return "ALTER TABLE uploads RENAME TO uploads_v1;" + create_sql() +
           "INSERT INTO uploads SELECT * FROM uploads_v1 ORDER BY tag, sample_time, file_name;"
           "DROP TABLE uploads_v1;";
}

std::string insert_sql(bool replace) {
    std::string s = replace ? "INSERT OR REPLACE INTO uploads VALUES (" : "INSERT OR IGNORE INTO uploads VALUES (";
    for (std::size_t i = 0; i < HEAD_COUNT + SUMMARY_KEYS.size(); ++i) s += i ? ",?" : "?";
    return s + ")";
}

// A prepared statement, finalized with its owner.
class stmt {
public:
    stmt(sqlite3* db, const std::string& sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr);
        if (rc != SQLITE_OK) fail(db, rc, "history.sqlite");
    }
    ~stmt() { sqlite3_finalize(s_); }
    stmt(const stmt&) = delete;
    stmt& operator=(const stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }
    void text(int i, std::string_view v) { check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT)); }
    void whole(int i, long long v) { check(sqlite3_bind_int64(s_, i, v)); }
    void real(int i, double v) { check(sqlite3_bind_double(s_, i, v)); }
    void null(int i) { check(sqlite3_bind_null(s_, i)); }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, rc, "history.sqlite");
    }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, rc, "history.sqlite");
    }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) fail(db, rc, "history.sqlite");
}

history_cell cell(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return sqlite3_column_double(s, i);
    case SQLITE_TEXT: return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    default: return std::monostate{};
    }
}

}  // namespace

struct history_db::impl {
    sqlite3* db = nullptr;
    std::unique_ptr<stmt> insert_replace, insert_keep;
    ~impl() {
        insert_replace.reset();
        insert_keep.reset();
        sqlite3_close_v2(db);
    }
};

fs::path history_path(const fs::path& tsrn_root) { return tsrn_root / "private" / "history.sqlite"; }

bool history_built() noexcept { return true; }

const std::vector<std::string>& history_fields() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const column& c : HEAD_COLUMNS) v.emplace_back(c.name);
        for (const std::string_view k : SUMMARY_KEYS) v.emplace_back(k);
        return v;
    }();
    return names;
}

namespace {

long long schema_version(sqlite3* db) {
    stmt version(db, "PRAGMA user_version");
    version.step();
    return sqlite3_column_int64(version.get(), 0);
}  // finalized: no transaction stays open

void refuse_newer(long long v) {
    if (v > HISTORY_SCHEMA) {
        throw std::system_error(EPROTO, std::generic_category(),
                                "history.sqlite: schema version " + std::to_string(v) + " is newer than this station's " +
                                    std::to_string(HISTORY_SCHEMA));
    }
}

void open_schema(sqlite3* db, history_db::mode how) {
    exec(db, "PRAGMA busy_timeout = 5000");
    // Pages read through a mapping rather than copied (a node's year is tens of megabytes).
    exec(db, "PRAGMA mmap_size = 268435456");
    const long long seen = schema_version(db);
    refuse_newer(seen);
    if (how == history_db::mode::read) return;
    if (seen == 0) exec(db, "PRAGMA page_size = 16384");  // takes effect on a new, empty database only
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "PRAGMA synchronous = NORMAL");
    // 32 MB of page cache: a burst of many nodes touches a leaf page per node.
    exec(db, "PRAGMA cache_size = -32768");
    if (seen == HISTORY_SCHEMA) return;
    // Made or brought up to date under the write lock: another writer (a
    // rebuild beside the station) may have done it meanwhile.
    exec(db, "BEGIN IMMEDIATE");
    try {
        const long long v = schema_version(db);
        refuse_newer(v);
        if (v == 0) {
            exec(db, create_sql());
        } else if (v == 1) {
            exec(db, upgrade_1_sql());
        }
        exec(db, "PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA) + ";COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void bind_row(stmt& s, const upload_row& r) {
    int i = 1;
    s.text(i++, r.tag);
    s.text(i++, r.node_id);
    s.whole(i++, r.sample_time);
    if (r.session) {
        for (const double v : {r.session->slot_time, r.session->next_wake, r.session->clock_raw,
                               r.session->clock_factor, r.session->session_sec}) {
            s.real(i++, v);
        }
    } else {
        for (int k = 0; k < 5; ++k) s.null(i++);
    }
    if (r.battery_volts) s.real(i++, *r.battery_volts); else s.null(i++);
    if (r.hw_error) s.text(i++, *r.hw_error); else s.null(i++);
    s.real(i++, r.temperature);
    s.real(i++, r.rssi);
    s.text(i++, r.file_name);
    s.text(i++, r.file_type);
    for (const double v : r.summary) s.real(i++, v);
}

double real_of(const history_cell& c) {
    if (const double* d = std::get_if<double>(&c)) return *d;
    if (const long long* w = std::get_if<long long>(&c)) return static_cast<double>(*w);
    return 0.0;
}

std::string text_of(history_cell c) {
    if (std::string* s = std::get_if<std::string>(&c)) return std::move(*s);
    return {};
}

// The SELECT list of the fields asked, each checked against the columns.
std::string select_list(const std::vector<std::string>& fields) {
    const auto& known = history_fields();
    std::string s;
    for (const std::string& f : fields) {
        if (std::find(known.begin(), known.end(), f) == known.end()) {
            throw std::invalid_argument("no such history field: " + f);
        }
        s += (s.empty() ? "\"" : ", \"") + f + "\"";
    }
    return s;
}

// The rows a statement gives, its columns named fields.
history_rows collect(stmt& q, std::vector<std::string> fields) {
    history_rows out;
    out.fields = std::move(fields);
    const int n = static_cast<int>(out.fields.size());
    while (q.step()) {
        for (int i = 0; i < n; ++i) out.cells.push_back(cell(q.get(), i));
    }
    return out;
}

history_rows run_query(sqlite3* db, const std::string& where_order, const std::vector<std::string>& fields,
                       const std::function<void(stmt&)>& bind) {
    const std::vector<std::string>& names = fields.empty() ? history_fields() : fields;
    stmt q(db, "SELECT " + select_list(names) + " FROM uploads " + where_order);
    bind(q);
    return collect(q, names);
}

}  // namespace

history_db::history_db(const fs::path& path, mode how) : p_(std::make_unique<impl>()) {
    const int flags = how == mode::write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const std::string name = path.string();
    const int rc = sqlite3_open_v2(name.c_str(), &p_->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) fail(p_->db, rc, "history.sqlite");
    sqlite3_extended_result_codes(p_->db, 1);
    // SQLite opens a file it may not write read-only without a word; the
    // writer must hear of it now, not at its first batch.
    if (how == mode::write && sqlite3_db_readonly(p_->db, "main") == 1) {
        throw std::system_error(EROFS, std::generic_category(), "history.sqlite: the database may only be read");
    }
    open_schema(p_->db, how);
}

history_db::~history_db() = default;

void history_db::append(std::span<const upload_row> rows, bool replace) {
    auto& s = replace ? p_->insert_replace : p_->insert_keep;
    if (!s) s = std::make_unique<stmt>(p_->db, insert_sql(replace));
    exec(p_->db, "BEGIN IMMEDIATE");
    try {
        for (const upload_row& r : rows) {
            bind_row(*s, r);
            s->step();
            s->reset();
        }
        exec(p_->db, "COMMIT");
    } catch (...) {
        s->reset();
        sqlite3_exec(p_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

history_rows history_db::rows(std::string_view tag, long long from, long long to, const std::vector<std::string>& fields) {
    return run_query(p_->db, "WHERE tag = ?1 AND sample_time BETWEEN ?2 AND ?3 ORDER BY sample_time", fields,
                     [&](stmt& q) {
                         q.text(1, tag);
                         q.whole(2, from);
                         q.whole(3, to);
                     });
}

history_rows history_db::last(std::string_view tag, std::size_t n, const std::vector<std::string>& fields) {
    return run_query(p_->db, "WHERE tag = ?1 ORDER BY sample_time DESC LIMIT ?2", fields, [&](stmt& q) {
        q.text(1, tag);
        q.whole(2, static_cast<long long>(n));
    });
}

std::vector<std::string> history_db::file_names(std::string_view tag) {
    stmt q(p_->db, "SELECT file_name FROM uploads WHERE tag = ?1");
    q.text(1, tag);
    std::vector<std::string> out;
    while (q.step()) out.push_back(text_of(cell(q.get(), 0)));
    return out;
}

std::size_t history_db::delete_before(long long t) {
    stmt q(p_->db, "DELETE FROM uploads WHERE sample_time < ?1");
    q.whole(1, t);
    q.step();
    return static_cast<std::size_t>(sqlite3_changes(p_->db));
}

namespace {

std::vector<upload_row> upload_rows_of(const history_rows& all) {
    std::vector<upload_row> out;
    out.reserve(all.size());
    const std::size_t width = all.fields.size();
    for (std::size_t k = 0; k < all.size(); ++k) {
        const std::span<const history_cell> c(all.cells.data() + k * width, width);
        upload_row r;
        r.tag = text_of(c[0]);
        r.node_id = text_of(c[1]);
        r.sample_time = std::get<long long>(c[2]);
        if (!std::holds_alternative<std::monostate>(c[3])) {
            r.session = session_facts{real_of(c[3]), real_of(c[4]), real_of(c[5]), real_of(c[6]), real_of(c[7])};
        }
        if (!std::holds_alternative<std::monostate>(c[8])) r.battery_volts = real_of(c[8]);
        if (!std::holds_alternative<std::monostate>(c[9])) r.hw_error = text_of(c[9]);
        r.temperature = real_of(c[10]);
        r.rssi = real_of(c[11]);
        r.file_name = text_of(c[12]);
        r.file_type = text_of(c[13]);
        for (std::size_t i = 0; i < SUMMARY_KEYS.size(); ++i) r.summary[i] = real_of(c[HEAD_COUNT + i]);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::vector<upload_row> history_db::all_rows() {
    return upload_rows_of(run_query(p_->db, "ORDER BY tag, sample_time, file_name", {}, [](stmt&) {}));
}

bool history_db::intact() {
    stmt q(p_->db, "PRAGMA quick_check(1)");
    return q.step() && text_of(cell(q.get(), 0)) == "ok";
}

std::vector<upload_row> history_db::latest_rows() {
    // The tags found one after the other by the key (each a lookup, not a
    // scan of its rows), then each tag's last row by the key.
    const std::string tags =
        "WITH RECURSIVE tags(t) AS (SELECT min(tag) FROM uploads"
        " UNION ALL SELECT (SELECT min(tag) FROM uploads WHERE tag > t) FROM tags WHERE t IS NOT NULL) ";
    std::string fields;
    for (const std::string& f : history_fields()) fields += (fields.empty() ? "u.\"" : ", u.\"") + f + "\"";
    stmt q(p_->db, tags + "SELECT " + fields +
                       " FROM tags JOIN uploads u ON u.tag = tags.t AND u.file_name ="
                       " (SELECT file_name FROM uploads WHERE tag = tags.t ORDER BY sample_time DESC, file_name DESC LIMIT 1)"
                       " ORDER BY u.tag");
    return upload_rows_of(collect(q, history_fields()));
}

}  // namespace tsn
