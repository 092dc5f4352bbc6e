#include "config/conf_parser.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>

#include "common/file_env.h"
#include "common/text.h"
#include "common/text_file.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "platform/files.h"
#include "proto/node_ident.h"

namespace tsn {
namespace detail {
namespace {

namespace fs = std::filesystem;

// A key file: 16 bytes of ID field (the node ID, filled up) and the key.
inline constexpr std::size_t KEY_FILE_SIZE = ID_FIELD_SIZE + NODE_KEY_SIZE;  // 80

// An error list: rewritten with the byte-order mark and the title when the
// step starts (which also proves it writable before the step reads
// anything), then one appended line per finding. Each finding is also
// recorded, with the file and line it is about and its detail, in the
// load's findings, and counts in found.
class error_list {
public:
    error_list(file_env& env, fs::path path, std::size_t& found, load_findings& all)
        : env_(env), path_(std::move(path)), found_(found), all_(all) {
        write_text_file(env_, path_, REPORT_TITLE, true);
    }
    // line: the list's own text (a catalogue line); head: what it begins
    // with before ", " (the file name or line number), left out of the
    // finding, which names the file and line itself.
    void add(const std::string& line, std::string_view head, std::string file, long long number,
             std::string_view detail) const {
        ++found_;
        append_text_file(env_, path_, line);
        std::string_view text = line;
        while (text.ends_with('\n')) text.remove_suffix(1);
        if (!head.empty() && text.starts_with(head) && text.substr(head.size()).starts_with(", ")) {
            text.remove_prefix(head.size() + 2);
        }
        std::string shown(text);
        if (!detail.empty()) shown += " (" + std::string(detail) + ")";
        all_.add(std::move(file), number, std::move(shown), path_);
    }

private:
    file_env& env_;
    fs::path path_;
    std::size_t& found_;
    load_findings& all_;
};

// A key file as the findings name it.
std::string key_path(std::string_view name) { return "connection_keys/" + std::string(name); }

bool ends_with_key_suffix(std::string_view name) { return ascii_lower(name).ends_with(".key"); }

// True when the ID field of a key file begins with the node ID. The ID is
// compared byte for byte as UTF-8; an ID longer than the field can never
// have been recorded in it.
bool id_field_matches(std::string_view file_bytes, std::string_view id) {
    if (id.size() > ID_FIELD_SIZE) return false;
    const std::string_view head = file_bytes.substr(0, id.size());
    return is_valid_utf8(head) && head == id;
}

// Forwards whatever is written to it to a console sink, one line at a time.
class sink_buf : public std::streambuf {
public:
    explicit sink_buf(const console_sink& sink) : sink_(sink) {}
    sink_buf(const sink_buf&) = delete;
    sink_buf& operator=(const sink_buf&) = delete;
    ~sink_buf() override {
        if (!line_.empty()) {
            try {
                sink_(line_);
            } catch (...) {
            }
        }
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        put(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }

private:
    void put(char c) {
        if (c == '\n') {
            sink_(line_);
            line_.clear();
        } else {
            line_ += c;
        }
    }
    const console_sink& sink_;
    std::string line_;
};

}  // namespace
}  // namespace detail

namespace fs = std::filesystem;

// What the registry steps of one load build before it becomes the object's.
struct key_tag_sched::load_state {
    std::map<std::string, std::string> keys;       // ID -> key
    std::map<std::string, std::string> key_files;  // ID -> key file name
    std::map<std::string, long long> tag_lines;    // tag -> its tags.conf line
    std::map<std::string, long long> id_lines;     // ID -> its tags.conf line
    std::vector<std::string> key_order;            // IDs in the order first remembered
    std::map<std::string, std::string> tags;       // ID -> tag
    std::map<std::string, std::string> ids;        // tag -> ID
    std::vector<std::string> node_order;           // IDs in tags.conf order
    std::size_t key_findings = 0;                  // lines in key_error.txt
    std::size_t tags_findings = 0;                 // lines in tags_error.txt
    std::size_t cross_findings = 0;                // lines in key_vs_tags.txt
};

key_tag_sched::key_tag_sched(file_env& fs, const lang_texts& tx, const fs::path& tsrn_root, console_sink out,
                             console_sink err, app_folder folder, const console_styles& style, load_findings* found)
    : fs_(fs), tx_(tx), tsrn_root_(tsrn_root), out_(std::move(out)), err_(std::move(err)), style_(style) {
    if (!out_) out_ = [](std::string_view line) { std::cout << line << '\n' << std::flush; };
    if (!err_) err_ = [](std::string_view line) { std::cerr << line << '\n' << std::flush; };
    try {
        build(folder);
    } catch (...) {
        if (found != nullptr) *found = std::move(findings_);
        throw;
    }
    if (found != nullptr) *found = findings_;
}

void key_tag_sched::build(app_folder folder) {
    fs_.create_folders(tsrn_root_ / PRIV_DIR);
    load_only(folder);
    stat_.emplace(fs_, tsrn_root_ / PRIV_DIR / "stat_history", ids_, aprt_->get_verbose(), err_, style_);

    guarded(aprt_->get_verbose(), [&] { config_report(rpt_latest_sched_); });

    const fs::path app_root = aprt_->app_root_path();
    if (!app_root.empty() && folder == app_folder::create) fs_.create_folders(app_root);
}

void key_tag_sched::load_only(app_folder folder) {
    aprt_.emplace(fs_, tx_, tsrn_root_, out_, folder, style_, &findings_);
    const bool verbose = aprt_->get_verbose();

    const fs::path app_root = aprt_->app_root_path();
    rpt_key_error_ = app_root / "key_error.txt";
    rpt_tags_error_ = app_root / "tags_error.txt";
    rpt_key_vs_tags_ = app_root / "key_vs_tags.txt";
    rpt_sched_error_ = app_root / "sched_error.txt";
    rpt_latest_sched_ = app_root / "schedule.txt";
    rpt_params_ = app_root / "appparam.txt";
    rpt_measurements_ = app_root / "status.txt";
    rpt_evtlog_ = app_root / "evtlog.txt";

    load_state st;
    guarded(verbose, [&] { key_step(st); });
    guarded(verbose, [&] { tags_step(st); });
    guarded(verbose, [&] { cross_check_step(st); });

    keys_ = std::move(st.keys);
    tags_ = std::move(st.tags);
    ids_ = std::move(st.ids);
    node_order_ = std::move(st.node_order);
    set_offsets();

    detail::sink_buf echo_buf(out_);
    std::ostream echo(&echo_buf);
    sched_ = load_sched(fs_, tx_, tsrn_root_, ids_, rpt_sched_error_, verbose, aprt_->get_sched30(), echo, &findings_);

    last_conf_load_ = fs_.now();
}

key_file_entry parse_key_file(const lang_texts& tx, std::string_view name, std::string_view bytes) {
    key_file_entry e;
    if (bytes.size() != detail::KEY_FILE_SIZE) {
        e.error = fill(tx.conf[conf_msg::m019], {std::string(name)});
        return e;
    }
    std::string id(name.substr(0, name.find('.')));
    if (!detail::id_field_matches(bytes, id)) {
        e.error = fill(tx.conf[conf_msg::m020], {std::string(name)});
        return e;
    }
    e.ok = true;
    e.id = std::move(id);
    e.key = std::string(bytes.substr(ID_FIELD_SIZE, NODE_KEY_SIZE));
    return e;
}

tags_line_entry parse_tags_line(const lang_texts& tx, std::string_view line, long long number) {
    tags_line_entry e;
    line = uncommented(line);
    if (line.empty() || line == UTF8BOM) return e;

    const std::vector<std::string_view> items = split(line, ',');
    // An empty tag or ID names nothing: a tag is a folder name, an ID
    // what a node sends; such a line counts as having too few items.
    if (items.size() < 2 || trim(items[0]).empty() || trim(items[1]).empty()) {
        e.errors.push_back(fill(tx.conf[conf_msg::m021], {number}));
        return e;
    }
    if (items.size() > 2) e.errors.push_back(fill(tx.conf[conf_msg::m022], {number}));
    e.ok = true;
    e.tag = std::string(trim(items[0]));
    e.id = std::string(trim(items[1]));
    return e;
}

// The key files of the key folder: the names ending in ".key" in any case
// that are regular files or links to one, in name order.
std::vector<fs::path> key_tag_sched::key_files() const {
    const fs::path dir = tsrn_root_ / "connection_keys";
    std::vector<folder_entry> entries;
    try {
        entries = fs_.list(dir);
    } catch (const fs::filesystem_error& e) {
        // Said as what the station could not do, on the key folder.
        throw fs::filesystem_error("cannot list the key folder", dir, e.code());
    }
    std::vector<fs::path> files;
    for (const folder_entry& entry : entries) {
        if (!detail::ends_with_key_suffix(entry.name)) continue;
        // A link counts by what it points to; one whose target cannot be
        // looked at is no key file.
        bool regular = entry.type == fs::file_type::regular;
        if (entry.type == fs::file_type::symlink) {
            try {
                const auto target = fs_.stat(entry.path);
                regular = target && target->type == fs::file_type::regular;
            } catch (const fs::filesystem_error&) {
            }
        }
        if (regular) files.push_back(entry.path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Key files: TSRN_ROOT/connection_keys/<ID>[.anything].key, exactly 80 bytes,
// the ID field beginning with the ID. A file the station may not read is a
// finding and the next file is read. Of two files for one ID the one named
// exactly <ID>.key is in force, else the later name (ID.old.key beside
// ID.key is a kept copy, not the key in use); the other is a finding.
void key_tag_sched::key_step(load_state& st) {
    const detail::error_list errors(fs_, rpt_key_error_, st.key_findings, findings_);
    for (const fs::path& file : key_files()) {
        const std::string name = decode_utf8_lossy(platform::path_text(file.filename()));
        std::string bytes;
        try {
            bytes = read_file_bytes(fs_, file);
        } catch (const fs::filesystem_error& e) {
            if (!is_access_denied(e)) throw;
            findings_.add(detail::key_path(name), 0,
                          "cannot be read (" + e.code().message() + "): the node " + name.substr(0, name.find('.')) +
                              " has no key from it; let the station's user read it");
            continue;
        }
        key_file_entry entry = parse_key_file(tx_, name, bytes);
        if (!entry.ok) {
            errors.add(entry.error, name, detail::key_path(name), 0, key_file_detail(name, bytes));
            continue;
        }
        take_key(st, std::move(entry), name);
    }
    shared_keys(st);
}

// What a rejected key file holds against what a key file must hold.
std::string key_tag_sched::key_file_detail(std::string_view name, std::string_view bytes) {
    if (bytes.size() != detail::KEY_FILE_SIZE) {
        return std::to_string(detail::KEY_FILE_SIZE) + " bytes expected, " + std::to_string(bytes.size()) + " found";
    }
    const std::string_view field = bytes.substr(0, std::min(bytes.find('\0'), ID_FIELD_SIZE));
    return "the file name gives the ID " + std::string(name.substr(0, name.find('.'))) + ", its ID field holds " +
           printable(field);
}

void key_tag_sched::take_key(load_state& st, key_file_entry entry, const std::string& name) {
    const auto exact = [&entry](std::string_view n) {
        return n.size() == entry.id.size() + 4 && detail::ends_with_key_suffix(n);
    };
    const auto earlier = st.key_files.find(entry.id);
    if (earlier == st.key_files.end()) {
        st.key_order.push_back(entry.id);
    } else {
        const bool keep_earlier = exact(earlier->second) && !exact(name);
        const std::string& in_force = keep_earlier ? earlier->second : name;
        const std::string& ignored = keep_earlier ? name : earlier->second;
        findings_.add(detail::key_path(ignored), 0,
                      "a second key file for the node " + entry.id + " (" +
                          (st.keys[entry.id] == entry.key ? "the same key" : "a different key") + "): " + in_force +
                          " is in force, this one is ignored; remove the one that is not the node's");
        if (keep_earlier) return;
    }
    st.keys[entry.id] = std::move(entry.key);
    st.key_files[entry.id] = name;
}

// Two nodes with one key: either could pass for the other.
void key_tag_sched::shared_keys(const load_state& st) {
    std::map<std::string, std::string> first_file;  // key -> the first key file holding it
    for (const std::string& id : st.key_order) {
        const std::string& name = st.key_files.at(id);
        const auto [it, fresh] = first_file.emplace(st.keys.at(id), name);
        if (fresh) continue;
        findings_.add(detail::key_path(name), 0,
                      "holds the same key as " + detail::key_path(it->second) +
                          ": either node could pass for the other; give each node its own key");
    }
}

// tags.conf: "tag, ID" per line, "#" starting a comment. The first line for
// a tag or an ID wins. Line numbers count every line, blank ones included.
void key_tag_sched::tags_step(load_state& st) {
    const detail::error_list errors(fs_, rpt_tags_error_, st.tags_findings, findings_);
    std::string bytes = read_file_bytes(fs_, tsrn_root_ / "tags.conf");
    if (bytes.starts_with(UTF8BOM)) bytes.erase(0, UTF8BOM.size());
    add_undecodable(findings_, "tags.conf", split_lines(bytes));
    const std::vector<std::string> lines = split_lines(decode_utf8_lossy(bytes));

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto number = static_cast<long long>(i + 1);
        const std::string head = std::to_string(number);
        tags_line_entry entry = parse_tags_line(tx_, lines[i], number);
        for (const std::string& e : entry.errors) {
            errors.add(e, head, "tags.conf", number,
                       entry.ok ? "a line is \"tag, ID\": the items after the second are ignored"
                                : "a line is \"tag, ID\", both not empty");
        }
        if (!entry.ok) continue;
        std::string tag = std::move(entry.tag);
        std::string id = std::move(entry.id);

        bool duplicate = false;
        if (st.ids.count(tag) != 0) {
            errors.add(fill(tx_.conf[conf_msg::m023], {number}), head, "tags.conf", number,
                       "the tag " + tag + " is on line " + std::to_string(st.tag_lines[tag]) + " already");
            duplicate = true;
        }
        if (st.tags.count(id) != 0) {
            errors.add(fill(tx_.conf[conf_msg::m024], {number}), head, "tags.conf", number,
                       "the ID " + id + " is on line " + std::to_string(st.id_lines[id]) + " already");
            duplicate = true;
        }
        if (duplicate) continue;
        if (!safe_path_part(tag)) {
            findings_.add("tags.conf", number,
                          "the tag \"" + tag + "\" cannot name a data folder: every upload of the node " + id +
                              " would be answered as accepted and then not stored; choose a tag that is not \".\" "
                              "or \"..\" and holds no \"/\" or \"\\\"");
        }
        st.tag_lines[tag] = number;
        st.id_lines[id] = number;
        st.node_order.push_back(id);
        st.tags[id] = tag;
        st.ids[tag] = std::move(id);
    }
}

// Keys without a node are forgotten, nodes without a key dropped.
void key_tag_sched::cross_check_step(load_state& st) {
    const detail::error_list errors(fs_, rpt_key_vs_tags_, st.cross_findings, findings_);
    for (const std::string& id : st.key_order) {
        if (st.keys.count(id) != 0 && st.tags.count(id) == 0) {
            const std::string& name = st.key_files[id];
            errors.add(fill(tx_.conf[conf_msg::m025], {name}), "", detail::key_path(name), 0,
                       "no line of tags.conf names the node " + id + ": add \"tag, " + id + "\" or remove the file");
            st.keys.erase(id);
        }
    }
    std::vector<std::string> kept;
    for (const std::string& id : st.node_order) {
        if (st.keys.count(id) != 0) {
            kept.push_back(id);
            continue;
        }
        const std::string tag = st.tags.at(id);
        errors.add(fill(tx_.conf[conf_msg::m026], {tag, id}), "", "tags.conf", st.id_lines[id],
                   "no valid key file connection_keys/" + id + ".key: the node is not registered");
        st.tags.erase(id);
        st.ids.erase(tag);
    }
    st.node_order = std::move(kept);
}

// Node n of the node order wakes 0, +o, -o, +2o, -2o, ... seconds off its
// schedule, o being sched_offset, so that neighbours never call at once.
void key_tag_sched::set_offsets() {
    const std::int64_t o = aprt_->get_sched_offset();
    for (std::size_t i = 0; i < node_order_.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i);
        const std::int64_t offset = (n % 2 == 1) ? o * (n + 1) / 2 : -o * n / 2;
        const std::string& id = node_order_[i];
        offset_from_id_[id] = offset;
        offset_from_tag_[tags_.at(id)] = offset;
    }
}

std::optional<std::string> key_tag_sched::get_key(std::string_view id) const {
    const auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> key_tag_sched::get_tag(std::string_view id) const {
    const auto it = tags_.find(std::string(id));
    if (it == tags_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> key_tag_sched::get_id(std::string_view tag) const {
    const auto it = ids_.find(std::string(tag));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::int64_t key_tag_sched::offset_of_id(std::string_view id) const {
    const auto it = offset_from_id_.find(std::string(id));
    if (it == offset_from_id_.end()) throw std::invalid_argument("No node registered for ID " + printable(id));
    return it->second;
}

sched_pair key_tag_sched::get_sched_by_id(std::string_view id, double t) const {
    return sched_.get_sched_by_id(std::string(id), t, offset_of_id(id));
}

cont_state key_tag_sched::is_cont_by_id(std::string_view id) const {
    return sched_.is_cont_by_id(std::string(id));
}

void key_tag_sched::clear_cont_by_id(std::string_view id) const { sched_.clear_cont_by_id(std::string(id)); }

}  // namespace tsn
