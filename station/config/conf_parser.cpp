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
// anything), then one appended line per finding.
class error_list {
public:
    // Each finding added also counts in found.
    error_list(file_env& env, fs::path path, std::size_t& found) : env_(env), path_(std::move(path)), found_(found) {
        write_text_file(env_, path_, REPORT_TITLE, true);
    }
    void add(const std::string& line) const {
        ++found_;
        append_text_file(env_, path_, line);
    }

private:
    file_env& env_;
    fs::path path_;
    std::size_t& found_;
};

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
    std::vector<std::string> key_order;            // IDs in the order first remembered
    std::map<std::string, std::string> tags;       // ID -> tag
    std::map<std::string, std::string> ids;        // tag -> ID
    std::vector<std::string> node_order;           // IDs in tags.conf order
    std::size_t key_findings = 0;                  // lines in key_error.txt
    std::size_t tags_findings = 0;                 // lines in tags_error.txt
    std::size_t cross_findings = 0;                // lines in key_vs_tags.txt
};

key_tag_sched::key_tag_sched(file_env& fs, const lang_texts& tx, const fs::path& tsrn_root, console_sink out,
                             console_sink err, app_folder folder, const console_styles& style)
    : fs_(fs), tx_(tx), tsrn_root_(tsrn_root), out_(std::move(out)), err_(std::move(err)), style_(style) {
    if (!out_) out_ = [](std::string_view line) { std::cout << line << '\n' << std::flush; };
    if (!err_) err_ = [](std::string_view line) { std::cerr << line << '\n' << std::flush; };

    fs_.create_folders(tsrn_root_ / PRIV_DIR);
    load_only(folder);
    stat_.emplace(fs_, tsrn_root_ / PRIV_DIR / "stat_history", ids_, aprt_->get_verbose(), err_, style_);

    guarded(aprt_->get_verbose(), [&] { config_report(rpt_latest_sched_); });

    const fs::path app_root = aprt_->app_root_path();
    if (!app_root.empty() && folder == app_folder::create) fs_.create_folders(app_root);
}

void key_tag_sched::load_only(app_folder folder) {
    aprt_.emplace(fs_, tx_, tsrn_root_, out_, folder, style_);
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
    registry_findings_ = {{rpt_key_error_, st.key_findings},
                          {rpt_tags_error_, st.tags_findings},
                          {rpt_key_vs_tags_, st.cross_findings}};
    set_offsets();

    detail::sink_buf echo_buf(out_);
    std::ostream echo(&echo_buf);
    sched_ = load_sched(fs_, tx_, tsrn_root_, ids_, rpt_sched_error_, verbose, aprt_->get_sched30(), echo);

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

// Key files: TSRN_ROOT/connection_keys/<ID>[.anything].key, exactly 80 bytes,
// the ID field beginning with the ID. Listed in name order, so that of two
// files for one ID the later name wins.
void key_tag_sched::key_step(load_state& st) const {
    const detail::error_list errors(fs_, rpt_key_error_, st.key_findings);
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

    for (const fs::path& file : files) {
        const std::string bytes = read_file_bytes(fs_, file);
        const std::string name = decode_utf8_lossy(platform::path_text(file.filename()));
        key_file_entry entry = parse_key_file(tx_, name, bytes);
        if (!entry.ok) {
            errors.add(entry.error);
            continue;
        }
        if (st.keys.find(entry.id) == st.keys.end()) st.key_order.push_back(entry.id);
        st.keys[entry.id] = std::move(entry.key);
        st.key_files[entry.id] = name;
    }
}

// tags.conf: "tag, ID" per line, "#" starting a comment. The first line for
// a tag or an ID wins. Line numbers count every line, blank ones included.
void key_tag_sched::tags_step(load_state& st) const {
    const detail::error_list errors(fs_, rpt_tags_error_, st.tags_findings);
    std::string text = read_text_file(fs_, tsrn_root_ / "tags.conf");
    if (text.starts_with(UTF8BOM)) text.erase(0, UTF8BOM.size());
    const std::vector<std::string> lines = split_lines(text);

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto number = static_cast<long long>(i + 1);
        tags_line_entry entry = parse_tags_line(tx_, lines[i], number);
        for (const std::string& e : entry.errors) errors.add(e);
        if (!entry.ok) continue;
        std::string tag = std::move(entry.tag);
        std::string id = std::move(entry.id);

        bool duplicate = false;
        if (st.ids.count(tag) != 0) {
            errors.add(fill(tx_.conf[conf_msg::m023], {number}));
            duplicate = true;
        }
        if (st.tags.count(id) != 0) {
            errors.add(fill(tx_.conf[conf_msg::m024], {number}));
            duplicate = true;
        }
        if (duplicate) continue;

        st.node_order.push_back(id);
        st.tags[id] = tag;
        st.ids[tag] = std::move(id);
    }
}

// Keys without a node are forgotten, nodes without a key dropped.
void key_tag_sched::cross_check_step(load_state& st) const {
    const detail::error_list errors(fs_, rpt_key_vs_tags_, st.cross_findings);
    for (const std::string& id : st.key_order) {
        if (st.keys.count(id) != 0 && st.tags.count(id) == 0) {
            errors.add(fill(tx_.conf[conf_msg::m025], {st.key_files[id]}));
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
        errors.add(fill(tx_.conf[conf_msg::m026], {tag, id}));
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
