#include "runtime/node_admin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/digest.h"
#include "common/dry_run_env.h"
#include "common/file_error.h"
#include "common/file_ops.h"
#include "common/text.h"
#include "common/text_file.h"
#include "config/app_params.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/sched_parser.h"
#include "config/status_store.h"
#include "device/upload_store.h"
#include "platform/files.h"
#include "proto/node_ident.h"
#include "runtime/single_station.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

constexpr const char* KEY_DIR = "connection_keys";
constexpr const char* RETIRED_KEY_DIR = "retired_keys";

// A command that will not be carried out, with the reason in plain words.
class refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string shown(const fs::path& p) { return platform::path_text(p); }

// ---- The lines of a configuration file, byte for byte ---------------------------

// One line of a text file: its bytes and the line break that ends it (empty
// for a last line without one).
struct raw_line {
    std::string text;
    std::string end;
};

// A configuration file split into lines at the breaks the loader splits at
// (LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS), its leading byte-order
// mark kept apart, so that joining everything again gives the file back.
struct raw_file {
    bool bom = false;
    std::vector<raw_line> lines;

    std::string bytes() const {
        std::string b(bom ? UTF8BOM : std::string_view());
        for (const raw_line& l : lines) b += l.text + l.end;
        return b;
    }
    // The break the file uses (the first one), LF for a file without one.
    std::string line_end() const {
        for (const raw_line& l : lines) {
            if (!l.end.empty()) return l.end;
        }
        return "\n";
    }
    // Appends a line, ending the last line first when it has no break.
    void append(std::string_view text) {
        const std::string end = line_end();
        if (!lines.empty() && lines.back().end.empty()) lines.back().end = end;
        lines.push_back({std::string(text), end});
    }
};

std::size_t break_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U; };
    const unsigned c = b(0);
    if (c == '\r') return b(1) == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && b(1) == 0x85) return 2;
    if (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
    return 0;
}

raw_file split_raw(std::string_view bytes) {
    raw_file f;
    if (bytes.starts_with(UTF8BOM)) {
        f.bom = true;
        bytes.remove_prefix(UTF8BOM.size());
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t br = break_length(bytes, i);
        if (br == 0) {
            ++i;
            continue;
        }
        f.lines.push_back({std::string(bytes.substr(start, i - start)), std::string(bytes.substr(i, br))});
        i += br;
        start = i;
    }
    if (start < bytes.size()) f.lines.push_back({std::string(bytes.substr(start)), {}});
    return f;
}

raw_file read_raw(file_env& fs, const fs::path& path) { return split_raw(read_file_bytes(fs, path)); }

// The line as the loader reads it.
std::string decoded(const raw_line& l) { return decode_utf8_lossy(l.text); }

// The node a tags.conf line registers; none for a line that registers nothing.
std::optional<tags_line_entry> tags_entry(const raw_line& l, std::size_t index) {
    tags_line_entry e = parse_tags_line(default_texts(), decoded(l), static_cast<long long>(index + 1));
    if (!e.ok) return std::nullopt;
    return e;
}

// The tag of a schedule.conf line ("*" for the default); empty for a line
// with nothing to compile.
std::string sched_tag(const raw_line& l) {
    const std::string text = decoded(l);
    const sched_line_items s = split_sched_line(text);
    return s.items.empty() ? std::string() : s.items[0];
}

// ---- Key files ----------------------------------------------------------------

// A key file in connection_keys, as the loader's key step sees it.
struct key_file {
    fs::path path;
    std::string name;
    std::string id;     // the name up to its first '.'
    std::string bytes;  // its content
    key_file_entry entry;
};

bool key_suffix(std::string_view name) { return ascii_lower(name).ends_with(".key"); }

// The key files of the station root in name order (of two valid files for
// one ID the later name wins, as at a load).
std::vector<key_file> scan_keys(file_env& fs, const fs::path& root) {
    std::vector<folder_entry> entries = fs.list(root / KEY_DIR);
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    std::vector<key_file> files;
    for (const folder_entry& e : entries) {
        if (!key_suffix(e.name)) continue;
        const auto st = fs.stat(e.path);
        if (!st || st->type != fs::file_type::regular) continue;
        key_file k;
        k.path = e.path;
        k.name = e.name;
        k.id = e.name.substr(0, e.name.find('.'));
        k.bytes = read_file_bytes(fs, e.path);
        k.entry = parse_key_file(default_texts(), k.name, k.bytes);
        files.push_back(std::move(k));
    }
    return files;
}

// The key a load would take for id: that of the last valid file.
const key_file* valid_key_of(const std::vector<key_file>& keys, std::string_view id) {
    const key_file* found = nullptr;
    for (const key_file& k : keys) {
        if (k.entry.ok && k.entry.id == id) found = &k;
    }
    return found;
}

// The 80 bytes of id's key file.
std::string key_file_bytes(std::string_view id, std::string_view key) {
    const auto field = make_id_field(id);
    if (!field) throw refusal("the node ID does not fit the 16-byte ID field");
    std::string b(reinterpret_cast<const char*>(field->data()), field->size());
    b += key;
    return b;
}

// ---- The configuration built over a tree, nothing written ----------------------

// A change of one file: its new content (none: the file goes) and the
// permission bits it is written with.
struct file_edit {
    fs::path path;
    std::optional<std::string> bytes;
    fs::perms perms = platform::SHARED_FILE_PERMS;
};

// The permission bits to rewrite an existing file with: its own.
fs::perms perms_of(file_env& fs, const fs::path& path) {
    const auto st = fs.stat(path);
    return st ? st->perms : platform::SHARED_FILE_PERMS;
}

void write_edits(file_env& fs, const std::vector<file_edit>& edits) {
    for (const file_edit& e : edits) {
        if (!e.bytes) {
            fs.remove(e.path);
            continue;
        }
        if (!e.path.parent_path().empty()) fs.create_folders(e.path.parent_path());
        refuse_unwritable(fs, e.path);
        replace_via_temp(fs, e.path, e.perms,
                         [&](int fd, const fs::path& temp) { fs.write(fd, *e.bytes, temp); });
    }
}

// A whole configuration load over the station root with edits made first,
// every write kept in memory.
struct dry_load {
    dry_run_env env;
    std::unique_ptr<key_tag_sched> conf;
    std::string failure;  // why the load failed; empty when it did not

    dry_load(const fs::path& root, const std::vector<file_edit>& edits) {
        try {
            write_edits(env, edits);
            const auto quiet = [](std::string_view) {};
            conf = std::make_unique<key_tag_sched>(env, default_texts(), root, quiet, quiet, app_folder::create);
        } catch (...) {
            failure = failure_text(std::current_exception());
        }
    }

    // What the load found wrong (none for a load that failed: it is refused on its failure).
    const std::vector<config_finding>& findings() const {
        static const std::vector<config_finding> none;
        return conf ? conf->findings().found : none;
    }
};

// How two loads' findings are matched: by file and text, and by line unless
// lines moved (the edit removed some); then every number in the text is
// left out too, since the detail may name a line ("on line 2 already").
std::string finding_key(const config_finding& f, bool ignore_numbers) {
    if (!ignore_numbers) return f.shown();
    std::string key = f.file + ": ";
    for (const char c : f.text) {
        if (c >= '0' && c <= '9') {
            if (!key.ends_with('#')) key += '#';
        } else {
            key += c;
        }
    }
    return key;
}

// The findings of after that before did not have (each counted).
std::vector<std::string> new_findings(const dry_load& before, const dry_load& after, bool ignore_numbers) {
    std::map<std::string, int> had;
    for (const config_finding& f : before.findings()) ++had[finding_key(f, ignore_numbers)];
    std::vector<std::string> fresh;
    for (const config_finding& f : after.findings()) {
        if (had[finding_key(f, ignore_numbers)]-- <= 0) fresh.push_back(f.shown());
    }
    return fresh;
}

std::unique_ptr<dry_load> load_now(const fs::path& root) {
    auto now = std::make_unique<dry_load>(root, std::vector<file_edit>{});
    if (!now->failure.empty()) {
        throw refusal("the configuration does not load now (" + now->failure +
                      "); put it right first (tsn_base --check-config shows every finding)");
    }
    return now;
}

// Builds the edited configuration; refuses when it fails or has findings
// the current one has not.
std::unique_ptr<dry_load> check_edited(const fs::path& root, const dry_load& before,
                                       const std::vector<file_edit>& edits, bool ignore_numbers) {
    auto after = std::make_unique<dry_load>(root, edits);
    if (!after->failure.empty()) {
        throw refusal("the configuration would no longer load: " + after->failure);
    }
    const std::vector<std::string> fresh = new_findings(before, *after, ignore_numbers);
    if (!fresh.empty()) {
        std::string text = "the change would give the configuration new findings:";
        for (const std::string& f : fresh) text += "\n  " + f;
        throw refusal(text);
    }
    return after;
}

// ---- Schedules --------------------------------------------------------------------

// The schedule line that applies to tag: its own last valid line, else the
// default's with "(default)"; as the schedule step chooses it.
std::string sched_applying(const raw_file& sched, std::string_view tag, bool sched30) {
    std::string own;
    std::string def;
    for (const raw_line& l : sched.lines) {
        const std::string text = decoded(l);
        const sched_line_items s = split_sched_line(text);
        if (s.items.empty() || (s.items[0] != tag && s.items[0] != "*")) continue;
        if (!valid_sched(std::span(s.items).subspan(1), sched30).ok()) continue;
        (s.items[0] == "*" ? def : own) = std::string(s.text);
    }
    if (!own.empty()) return own;
    return def.empty() ? std::string("none") : "(default) " + def;
}

// ---- A running station --------------------------------------------------------

// Asks a station that runs on root to reload; says what happens.
void ask_reload(file_env& fs, const fs::path& root, std::ostream& out) {
    const int fd = lock_station_root(fs, root);
    if (fd >= 0) {
        fs.close(fd, station_lock_path(root));
        out << "No station runs on " << shown(root) << ": the change counts from its next start.\n";
        return;
    }
    const fs::path control = root / "reload";
    write_file_atomic(fs, control, "");
    out << "A station runs on " << shown(root) << ": asked it to reload (" << shown(control)
        << "); the change counts once it has reloaded (at its next idle moment).\n";
}

// ---- The four commands ------------------------------------------------------------

std::string key_of_request(file_env& fs, const node_add_request& rq) {
    switch (rq.source) {
        case node_key_source::generate: {
            std::string key(NODE_KEY_SIZE, '\0');
            random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
            return key;
        }
        case node_key_source::hex: {
            auto key = key_of_hex(rq.key_arg);
            if (!key) {
                throw refusal("--key-hex needs the 64-byte key as 128 hex digits (0-9, a-f), got " +
                              std::to_string(rq.key_arg.size()) + " character(s)" +
                              (rq.key_arg.size() == 2 * NODE_KEY_SIZE ? " that are not all hex digits" : ""));
            }
            return *key;
        }
        case node_key_source::file: break;
    }
    const fs::path file = platform::path_of_text(rq.key_arg);
    std::string bytes;
    try {
        bytes = read_file_bytes(fs, file);
    } catch (const std::exception& e) {
        throw refusal("the key file cannot be read: " + failure_text(e));
    }
    if (bytes.size() == NODE_KEY_SIZE) return bytes;
    if (bytes.size() != ID_FIELD_SIZE + NODE_KEY_SIZE) {
        throw refusal(shown(file) + " holds " + std::to_string(bytes.size()) +
                      " bytes: a key file has 80 (the 16-byte ID field, then the key), a bare key 64");
    }
    const key_file_entry e = parse_key_file(default_texts(), rq.id + ".key", bytes);
    if (!e.ok) {
        throw refusal(shown(file) + " is the key file of another node: its ID field does not begin with " + rq.id);
    }
    return e.key;
}

// tags.conf with the new node's line, and the number of that line. A line
// for this very node (written by hand, its key file still missing) is
// kept; any other line of the tag or the ID is refused, as the first line
// of each wins.
struct tags_plan {
    raw_file file;
    std::size_t number = 0;
    bool kept = false;
};

tags_plan plan_tags_line(file_env& fs, const fs::path& tags_path, const node_add_request& rq) {
    tags_plan plan{read_raw(fs, tags_path)};
    const raw_file& tags = plan.file;
    for (std::size_t i = 0; i < tags.lines.size(); ++i) {
        const auto e = tags_entry(tags.lines[i], i);
        if (!e || (e->tag != rq.tag && e->id != rq.id)) continue;
        if (e->tag == rq.tag && e->id == rq.id && !plan.kept) {
            plan.number = i + 1;
            plan.kept = true;
            continue;
        }
        if (e->tag == rq.tag) {
            throw refusal("tags.conf line " + std::to_string(i + 1) + " already names tag " + rq.tag + " (for node ID " +
                          e->id + "); retire that node or remove the line first");
        }
        throw refusal("tags.conf line " + std::to_string(i + 1) + " already names node ID " + rq.id + " (tag " +
                      e->tag + "); retire that node or remove the line first");
    }
    if (plan.kept) return plan;
    const std::string line = rq.tag + ", " + rq.id;
    plan.file.append(line);
    plan.number = plan.file.lines.size();
    const tags_line_entry te = parse_tags_line(default_texts(), line, static_cast<long long>(plan.number));
    if (!te.ok || !te.errors.empty() || te.tag != rq.tag || te.id != rq.id) {
        throw refusal("tags.conf would not take the line \"" + line + "\"");
    }
    return plan;
}

// Refuses a key folder that holds another key for id, or something other
// than a file where its key file goes.
void refuse_other_keys(file_env& fs, const fs::path& root, const std::string& id, const std::string& key,
                       const fs::path& key_path) {
    for (const key_file& k : scan_keys(fs, root)) {
        if (k.id != id) continue;
        if (!k.entry.ok || k.entry.key != key) {
            throw refusal(shown(k.path) + " already holds another key for node ID " + id +
                          "; move it out of connection_keys or give that key");
        }
    }
    if (const auto st = fs.stat(key_path); st && st->type != fs::file_type::regular) {
        throw refusal(shown(key_path) + " is there and is not a file");
    }
}

int add(file_env& fs, const fs::path& root, const node_add_request& rq, std::ostream& out) {
    if (const auto why = id_refusal(rq.id)) throw refusal(*why);
    if (const auto why = tag_refusal(rq.tag)) throw refusal(*why);
    const std::string key = key_of_request(fs, rq);

    // The loader's own checks of the key file and the tags.conf line.
    const std::string key_bytes = key_file_bytes(rq.id, key);
    const key_file_entry ke = parse_key_file(default_texts(), rq.id + ".key", key_bytes);
    if (!ke.ok || ke.id != rq.id || ke.key != key) throw refusal("the station would reject the key file: " + ke.error);
    const auto before = load_now(root);
    const key_tag_sched& now = *before->conf;
    if (const auto id = now.get_id(rq.tag)) throw refusal("tag " + rq.tag + " is already registered (node ID " + *id + ")");
    if (const auto tag = now.get_tag(rq.id)) {
        throw refusal("node ID " + rq.id + " is already registered, under tag " + *tag);
    }

    const fs::path tags_path = root / "tags.conf";
    tags_plan tags = plan_tags_line(fs, tags_path, rq);
    const fs::path key_path = root / KEY_DIR / platform::path_of_text(rq.id + ".key");
    refuse_other_keys(fs, root, rq.id, key, key_path);

    std::vector<file_edit> edits;
    edits.push_back({key_path, key_bytes, platform::PRIVATE_FILE_PERMS});
    const fs::path sched_path = root / "schedule.conf";
    raw_file sched = read_raw(fs, sched_path);
    std::size_t sched_number = 0;
    if (rq.schedule) {
        const std::string line = rq.tag + ", " + *rq.schedule;
        const sched_line_items items = split_sched_line(line);
        if (items.items.empty() || items.items[0] != rq.tag || items.text != trim(line)) {
            throw refusal("the schedule \"" + *rq.schedule +
                          "\" is not one schedule line (type, then the entries; no '#')");
        }
        const sched_result r = valid_sched(std::span(items.items).subspan(1), now.aprt().get_sched30());
        if (!r.ok()) throw refusal("the schedule is rejected: " + sched_message(default_texts(), r.finding));
        sched.append(line);
        sched_number = sched.lines.size();
        edits.push_back({sched_path, sched.bytes(), perms_of(fs, sched_path)});
    }
    // tags.conf last: until its line is there, the node is not registered.
    if (!tags.kept) edits.push_back({tags_path, tags.file.bytes(), perms_of(fs, tags_path)});

    const auto after = check_edited(root, *before, edits, false);
    if (after->conf->get_tag(rq.id) != rq.tag || after->conf->get_key(rq.id) != key) {
        throw refusal("the station would not register the node (tsn_base --check-config after the change shows why)");
    }

    write_edits(fs, edits);
    out << "Registered node ID " << rq.id << " as tag " << rq.tag << ":\n"
        << "  key file " << shown(key_path) << (rq.source == node_key_source::generate ? " (a new random key)" : "")
        << "\n  tags.conf line " << tags.number << ": " << rq.tag << ", " << rq.id
        << (tags.kept ? " (there already)" : "") << '\n';
    if (rq.schedule) out << "  schedule.conf line " << sched_number << '\n';
    out << "  schedule: " << sched_applying(sched, rq.tag, now.aprt().get_sched30()) << '\n';
    if (rq.source == node_key_source::generate) {
        out << "Give the node its key: tsn_base node export-key " << rq.id << " --out FILE\n";
    }
    ask_reload(fs, root, out);
    return 0;
}

// Pads text to width on the right.
std::string cell(std::string_view text, std::size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

int list(file_env& fs, const fs::path& root, std::ostream& out, std::ostream& err) {
    const dry_load load(root, {});
    if (!load.failure.empty()) {
        err << "!! The configuration does not load: " << load.failure << "; schedules are shown as they stand.\n";
    }
    const bool sched30 = load.conf ? load.conf->aprt().get_sched30() : true;
    const raw_file tags = read_raw(fs, root / "tags.conf");
    const raw_file sched = read_raw(fs, root / "schedule.conf");
    const std::vector<key_file> keys = scan_keys(fs, root);

    std::optional<stat_record> status;
    const fs::path stat_file = root / PRIV_DIR / "stat_history";
    try {
        if (fs.stat(stat_file)) status = decode_stat_file(read_file_bytes(fs, stat_file));
    } catch (const std::exception& e) {
        err << "!! The station status cannot be read: " << failure_text(e) << '\n';
    }

    std::vector<std::array<std::string, 6>> rows;
    rows.push_back({"TAG", "ID", "KEY", "SCHEDULE", "LAST UPLOAD", "BATTERY"});
    std::map<std::string, bool> seen_tag;
    std::map<std::string, bool> seen_id;
    for (std::size_t i = 0; i < tags.lines.size(); ++i) {
        const auto e = tags_entry(tags.lines[i], i);
        // The first line of a tag or an ID wins, as at a load.
        if (!e || seen_tag[e->tag] || seen_id[e->id]) continue;
        seen_tag[e->tag] = seen_id[e->id] = true;
        std::string last = "never";
        std::string battery = "-";
        if (status) {
            const auto it = status->data.find(e->tag);
            if (it != status->data.end() && it->second.last_ts_num != 0) {
                last = it->second.last_ts_str;
                std::ostringstream v;
                v << std::fixed << std::setprecision(2) << it->second.last_vbat << " V";
                battery = v.str();
            }
        }
        rows.push_back({e->tag, e->id, valid_key_of(keys, e->id) ? "yes" : "no", sched_applying(sched, e->tag, sched30),
                        last, battery});
    }
    std::array<std::size_t, 6> width{};
    for (const auto& r : rows) {
        for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    }
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t c = 0; c < r.size(); ++c) line += (c == 0 ? "" : "  ") + cell(r[c], c + 1 < r.size() ? width[c] : 0);
        out << line << '\n';
    }
    out << rows.size() - 1 << " node(s) in tags.conf";
    if (load.conf) out << ", " << load.conf->node_order().size() << " registered";
    if (!load.findings().empty()) out << "; " << load.findings().size() << " finding(s): tsn_base --check-config shows them";
    out << ".\n";
    return 0;
}

// A name in the folder of retired keys that no file has yet.
fs::path retired_name(file_env& fs, const fs::path& dir, const std::string& name,
                      const std::vector<file_edit>& planned) {
    for (int n = 1;; ++n) {
        const fs::path p = dir / platform::path_of_text(n == 1 ? name : name + "." + std::to_string(n));
        const bool taken = fs.stat(p).has_value() ||
                           std::any_of(planned.begin(), planned.end(), [&](const file_edit& e) { return e.path == p; });
        if (!taken) return p;
    }
}

int retire(file_env& fs, const fs::path& root, const std::string& tag, std::ostream& out) {
    const auto before = load_now(root);
    const fs::path tags_path = root / "tags.conf";
    const raw_file tags = read_raw(fs, tags_path);
    std::optional<std::string> id;
    for (std::size_t i = 0; i < tags.lines.size() && !id; ++i) {
        if (const auto e = tags_entry(tags.lines[i], i); e && e->tag == tag) id = e->id;
    }
    if (!id) throw refusal("no line of tags.conf names tag " + tag);

    // Every line of the tag or of its ID goes: a later line would register
    // the node again once the first is gone.
    raw_file kept_tags{tags.bom, {}};
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < tags.lines.size(); ++i) {
        const auto e = tags_entry(tags.lines[i], i);
        if (e && (e->tag == tag || e->id == *id)) {
            gone.push_back("tags.conf line " + std::to_string(i + 1) + ": " + decoded(tags.lines[i]));
        } else {
            kept_tags.lines.push_back(tags.lines[i]);
        }
    }
    if (!kept_tags.lines.empty() && tags.lines.back().end.empty()) kept_tags.lines.back().end.clear();

    const fs::path sched_path = root / "schedule.conf";
    const raw_file sched = read_raw(fs, sched_path);
    raw_file kept_sched{sched.bom, {}};
    for (std::size_t i = 0; i < sched.lines.size(); ++i) {
        if (sched_tag(sched.lines[i]) == tag) {
            gone.push_back("schedule.conf line " + std::to_string(i + 1) + ": " + decoded(sched.lines[i]));
        } else {
            kept_sched.lines.push_back(sched.lines[i]);
        }
    }
    if (!kept_sched.lines.empty() && sched.lines.back().end.empty()) kept_sched.lines.back().end.clear();

    // tags.conf first: once its line is gone the node is no longer registered.
    std::vector<file_edit> edits;
    edits.push_back({tags_path, kept_tags.bytes(), perms_of(fs, tags_path)});
    if (kept_sched.lines.size() != sched.lines.size()) {
        edits.push_back({sched_path, kept_sched.bytes(), perms_of(fs, sched_path)});
    }
    // Key files leave connection_keys: a copy in the folder of retired keys,
    // readable by its owner only, then the file itself goes.
    const fs::path retired_dir = root / RETIRED_KEY_DIR;
    std::vector<file_edit> removals;
    for (const key_file& k : scan_keys(fs, root)) {
        if (k.id != *id) continue;
        const fs::path to = retired_name(fs, retired_dir, k.name, edits);
        edits.push_back({to, k.bytes, platform::PRIVATE_FILE_PERMS});
        removals.push_back({k.path, std::nullopt});
        gone.push_back("key file " + shown(k.path) + " (kept as " + shown(to) + ")");
    }
    edits.insert(edits.end(), removals.begin(), removals.end());

    const auto after = check_edited(root, *before, edits, true);
    if (after->conf->get_tag(*id) || after->conf->get_id(tag)) {
        throw refusal("the station would still register the node (tsn_base --check-config after the change shows why)");
    }

    write_edits(fs, edits);
    out << "Retired tag " << tag << " (node ID " << *id << "); removed:\n";
    for (const std::string& g : gone) out << "  " << g << '\n';
    out << "Its data stays in " << shown(root / "data" / platform::path_of_text(tag)) << ".\n";
    ask_reload(fs, root, out);
    return 0;
}

int export_key(file_env& fs, const fs::path& root, const node_export_request& rq, std::ostream& out,
               std::ostream& key_out) {
    const std::vector<key_file> keys = scan_keys(fs, root);
    const key_file* k = valid_key_of(keys, rq.id);
    if (!k) throw refusal("connection_keys holds no valid key file for node ID " + rq.id);
    const std::string key = k->entry.key;
    if (!rq.out) {
        key_out << hex_of_key(key) << '\n';
        key_out.flush();
        return 0;
    }
    if (fs.stat(*rq.out) && !rq.force) {
        throw refusal(shown(*rq.out) + " is there already; give --force to replace it");
    }
    const std::string bytes = rq.hex ? hex_of_key(key) + "\n" : key_file_bytes(rq.id, key);
    write_edits(fs, {{*rq.out, bytes, platform::PRIVATE_FILE_PERMS}});
    out << "Wrote the key of node ID " << rq.id << " to " << shown(*rq.out)
        << (rq.hex ? " (128 hex digits)" : " (80-byte key file)") << ", readable by its owner only.\n";
    return 0;
}

constexpr std::string_view COMMAND_NAMES[] = {"add", "list", "retire", "export-key"};

}  // namespace

std::optional<std::string> id_refusal(std::string_view id) {
    if (id.empty()) return "a node ID cannot be empty";
    if (id.size() > ID_FIELD_SIZE) {
        return "node ID " + std::string(id) + " has " + std::to_string(id.size()) +
               " bytes: the ID field of the node's packets holds 16";
    }
    if (id.find('.') != std::string_view::npos) {
        return "node ID " + std::string(id) + " holds a '.': its key file name would end the ID there";
    }
    if (id.find_first_of(std::string_view(",#", 2)) != std::string_view::npos) {
        return "node ID " + std::string(id) + " holds a ',' or '#', which tags.conf reads as a separator or a comment";
    }
    if (!safe_path_part(id) || id.find(':') != std::string_view::npos) {
        return "node ID " + printable(id) + " cannot name a key file (no '/', '\\', ':' or NUL byte)";
    }
    if (trim(id) != id) return "node ID \"" + std::string(id) + "\" begins or ends with blanks";
    if (!is_valid_utf8(id)) return "node ID " + printable(id) + " is not valid UTF-8 text";
    return std::nullopt;
}

std::optional<std::string> tag_refusal(std::string_view tag) {
    if (tag.empty()) return "a tag cannot be empty";
    if (tag.find_first_of(std::string_view(",#", 2)) != std::string_view::npos) {
        return "tag " + std::string(tag) + " holds a ',' or '#', which tags.conf reads as a separator or a comment";
    }
    if (trim(tag) != tag) return "tag \"" + std::string(tag) + "\" begins or ends with blanks";
    if (!safe_path_part(tag)) {
        return "tag " + printable(tag) + " cannot name the node's data folder (not \".\" or \"..\", no '/', '\\' or NUL byte)";
    }
    if (tag == "*") return "tag * is the default schedule's in schedule.conf";
    if (!is_valid_utf8(tag)) return "tag " + printable(tag) + " is not valid UTF-8 text";
    return std::nullopt;
}

std::optional<std::string> key_of_hex(std::string_view hex) {
    if (hex.size() != 2 * NODE_KEY_SIZE) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string key;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key += static_cast<char>(hi * 16 + lo);
    }
    return key;
}

std::string hex_of_key(std::string_view key) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : key) {
        const auto b = static_cast<unsigned char>(c);
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0x0F];
    }
    return hex;
}

int run_node_command(file_env& fs, const node_command& cmd, std::ostream& out, std::ostream& err,
                     std::ostream& key_out) {
    const std::string name = "tsn_base node " + std::string(COMMAND_NAMES[static_cast<int>(cmd.what)]);
    if (const auto missing = no_station_root(fs, cmd.root)) {
        err << name << ": " << *missing << " (give --root DIR, or run it in the folder that holds TSRN_ROOT)\n";
        return 1;
    }
    try {
        switch (cmd.what) {
            case node_command::action::add: return add(fs, cmd.root, cmd.add, out);
            case node_command::action::list: return list(fs, cmd.root, out, err);
            case node_command::action::retire: return retire(fs, cmd.root, cmd.retire_tag, out);
            case node_command::action::export_key:
                // With the key on standard output, what is said goes to the error output.
                return export_key(fs, cmd.root, cmd.export_key, cmd.export_key.out ? out : err, key_out);
        }
    } catch (const refusal& r) {
        err << name << ": refused: " << r.what() << '\n';
    } catch (...) {
        err << name << ": " << failure_text(std::current_exception()) << '\n';
    }
    return 1;
}

}  // namespace tsn
