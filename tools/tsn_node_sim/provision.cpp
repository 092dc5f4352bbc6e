/*
 * Prepares a station's root folder for simulated nodes and reads it back for the runs that use
 * them. provision settles IDs and tags against tags.conf first, then writes the missing key files,
 * appends the missing tag lines and adds a schedule if there is none. What exists is kept, so a
 * repeated run fills in just what is absent. The steps share one provision_result, which carries
 * the planned nodes from step to step and the error that ended the work. provisioned_ids and
 * read_key_file are the reading side, for uploads and fleet runs.
 */
#include "provision.h"

#include <cstdio>
#include <set>

#include "common/byte_view.h"
#include "common/digest.h"
#include "common/file_env.h"
#include "common/text_file.h"
#include "platform/files.h"

namespace tsn::sim {

namespace fs = std::filesystem;

namespace {

// Takes off carriage returns too, so a tags.conf with Windows line ends reads the same. The result
// is a view into the text passed in and lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Only filesystem errors become false; other exceptions pass through. On failure out keeps what it
// held.
bool read_all(const fs::path& p, std::string& out) {
    file_env env;
    try {
        out = read_file_bytes(env, p);
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// Writes bytes to a new file that only its owner reads and writes; a file
// that is there already is left alone (file_exists).
void write_new_private(file_env& env, const fs::path& p, std::string_view bytes) {
    // The guard closes the file when the write throws.
    fd_guard fd(env, env.open(p, open_as::create_new, platform::PRIVATE_FILE_PERMS), p);
    env.write(fd.get(), bytes, p);
    // The descriptor is released from the guard before it is closed, so an error from close cannot
    // lead to a second close of the same descriptor.
    env.close(fd.release(), p);
}

}  // namespace

std::string sim_id(std::string_view prefix, int n) {
    char digits[16];
    // Four digits are a minimum and not a limit: 7 gives 0007 and 12345 stays 12345, so numbers do
    // not collide above 9999.
    std::snprintf(digits, sizeof digits, "%04d", n);
    return std::string(prefix) + digits;
}

std::array<std::uint8_t, KEY_FILE_SIZE> key_file_bytes(std::string_view id, std::string_view key) {
    // Starts as zeros, so an ID or key shorter than its field is padded with them; a longer one is
    // cut at the field's end.
    std::array<std::uint8_t, KEY_FILE_SIZE> b{};
    for (std::size_t i = 0; i < id.size() && i < ID_FIELD_SIZE; ++i) b[i] = static_cast<std::uint8_t>(id[i]);
    for (std::size_t i = 0; i < key.size() && i < NODE_KEY_SIZE; ++i) {
        b[ID_FIELD_SIZE + i] = static_cast<std::uint8_t>(key[i]);
    }
    return b;
}

std::vector<tag_line> parse_tags(std::string_view text) {
    // A UTF-8 byte order mark would otherwise become part of the first tag, which then would match
    // nothing.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<tag_line> out;
    // std::less<> lets the sets be searched with a string_view without building a string for each
    // lookup.
    std::set<std::string, std::less<>> tags, ids;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a line feed leaves an empty rest, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // A "#" starts a comment wherever it stands, so neither a tag nor an ID can contain one.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        const auto comma = line.find(',');
        if (line.empty() || comma == std::string_view::npos) continue;
        const std::string_view tag = trim(line.substr(0, comma));
        std::string_view rest = line.substr(comma + 1);
        // The ID ends at a second comma, and whatever follows that is ignored.
        const std::string_view id = trim(rest.substr(0, rest.find(',')));
        // The first line for a tag or an ID counts, and a later one that repeats either is dropped
        // whole. Of "a,1", "a,2" and "b,1" only the first stays, so a search in the result finds
        // at most one line for each.
        if (tags.contains(tag) || ids.contains(id)) continue;
        tags.emplace(tag);
        ids.emplace(id);
        out.push_back({std::string(tag), std::string(id)});
    }
    return out;
}

fs::path key_path(const fs::path& root, std::string_view id) {
    return root / "connection_keys" / (std::string(id) + ".key");
}

std::optional<std::string> read_key_file(const fs::path& file, std::string& why) {
    std::string bytes;
    if (!read_all(file, bytes)) {
        why = "cannot read key file " + file.string();
        return std::nullopt;
    }
    // The size has to be exact, so a file cut short or with a line feed added is refused instead
    // of giving a wrong key.
    if (bytes.size() != KEY_FILE_SIZE) {
        why = "key file " + file.string() + " holds " + std::to_string(bytes.size()) + " bytes, not 80";
        return std::nullopt;
    }
    // The key follows the ID field, so the caller gets the key alone.
    return bytes.substr(ID_FIELD_SIZE);
}

namespace {

// The nodes SIM0001... to write, each under its listed tag or a new one;
// false (r.error says why) when a new tag is listed already for another ID.
bool plan_nodes(int count, std::string_view prefix, std::string_view tag_prefix, const std::vector<tag_line>& listed,
                provision_result& r) {
    // Numbers start at 1, padded in the ID but not in the tag: with the prefixes "SIM" and "sim-",
    // 7 gives the ID SIM0007 and the tag sim-7.
    for (int n = 1; n <= count; ++n) {
        provisioned_node node;
        node.id = sim_id(prefix, n);
        node.tag = std::string(tag_prefix) + std::to_string(n);
        bool id_listed = false;
        for (const auto& l : listed) {
            if (l.id == node.id) {
                id_listed = true;
                node.tag = l.tag;  // the station shows it under the listed tag
            }
        }
        // Only a new line can clash. parse_tags drops a second line with the same tag, so writing
        // one would leave the node unlisted; the conflict is reported instead.
        if (!id_listed) {
            for (const auto& l : listed) {
                if (l.tag == node.tag) {
                    r.error = "tags.conf lists tag '" + node.tag + "' for ID " + l.id + ", not " + node.id;
                    return false;
                }
            }
        }
        // Set while planning, before anything is written: append_tag_lines picks the lines to add
        // by this flag.
        node.line_written = !id_listed;
        r.nodes.push_back(std::move(node));
    }
    return true;
}

// A random key file for each planned node that has none.
bool write_keys(file_env& env, const fs::path& root, provision_result& r) {
    std::error_code ec;
    for (auto& node : r.nodes) {
        const fs::path kp = key_path(root, node.id);
        // A node keeps its key across runs. An error during this look counts as absent, and the
        // attempt to create the file then decides.
        if (fs::exists(kp, ec)) continue;
        std::array<std::uint8_t, NODE_KEY_SIZE> key{};
        random_bytes(key);
        const auto bytes = key_file_bytes(node.id, as_chars(key));
        try {
            write_new_private(env, kp, as_chars(bytes));
        } catch (const fs::filesystem_error& e) {
            r.error = "cannot write " + kp.string() + ": " + e.code().message();
            // Keys written before the failure stay, and the next run passes over them and goes on
            // from there.
            return false;
        }
        node.key_written = true;
    }
    return true;
}

// The lines of the nodes tags.conf does not list yet, after its own.
bool append_tag_lines(file_env& env, const fs::path& tags_file, const std::string& tags_text, provision_result& r) {
    std::string lines;
    for (const auto& node : r.nodes) {
        if (node.line_written) lines += node.tag + ", " + node.id + "\n";
    }
    // With nothing to add, tags.conf is not even opened, so a repeated run leaves it as it was.
    if (lines.empty()) return true;
    // The existing lines stay; a last line without its line feed gets one.
    const std::string add = (!tags_text.empty() && tags_text.back() != '\n') ? "\n" + lines : lines;
    try {
        append_text_file(env, tags_file, add);
    } catch (const fs::filesystem_error& e) {
        r.error = "cannot append to " + tags_file.string() + ": " + e.code().message();
        return false;
    }
    return true;
}

// The default schedule, when the root has no schedule.conf.
bool write_default_schedule(file_env& env, const fs::path& root, provision_result& r) {
    std::error_code ec;
    const fs::path sched = root / "schedule.conf";
    // A schedule.conf that exists is kept whatever it holds, even if it is empty.
    if (fs::exists(sched, ec)) return true;
    try {
        write_text_file(env, sched, "# default: every 30 minutes\n" + std::string(DEFAULT_SCHEDULE_LINE) + "\n");
    } catch (const fs::filesystem_error& e) {
        r.error = "cannot write " + sched.string() + ": " + e.code().message();
        return false;
    }
    r.schedule_written = true;
    return true;
}

}  // namespace

provision_result provision(const fs::path& root, int count, std::string_view prefix, std::string_view tag_prefix) {
    provision_result r;
    std::error_code ec;
    const fs::path keys = root / "connection_keys";
    // A folder that is there already is no error. This happens before the plan, so a tag conflict
    // can still leave the new folder behind.
    fs::create_directories(keys, ec);
    if (ec) {
        r.error = "cannot create " + keys.string() + ": " + ec.message();
        return r;
    }
    const fs::path tags_file = root / "tags.conf";
    std::string tags_text;
    // A missing tags.conf counts as empty, but one that cannot be read is an error: taken as
    // empty, it would get lines for nodes it already lists.
    if (fs::exists(tags_file, ec) && !read_all(tags_file, tags_text)) {
        r.error = "cannot read " + tags_file.string();
        return r;
    }
    // Plan first, so that a conflict writes nothing.
    if (!plan_nodes(count, prefix, tag_prefix, parse_tags(tags_text), r)) return r;
    file_env env;
    // Keys come before the lines, so a new line is not added for a node whose key could not be
    // written. The || stops at the first failure.
    if (!write_keys(env, root, r) || !append_tag_lines(env, tags_file, tags_text, r)) return r;
    // The result is not looked at, as r is returned next either way and already holds the error
    // text.
    write_default_schedule(env, root, r);
    return r;
}

// Checks the nodes in order and stops at the first that is not ready, returning the IDs before it
// with the reason in why. The caller sees the failure by comparing the number of IDs with count.
std::vector<std::string> provisioned_ids(const fs::path& root, int count, std::string_view prefix, std::string& why) {
    std::vector<std::string> out;
    std::string tags_text;
    if (!read_all(root / "tags.conf", tags_text)) {
        why = "cannot read " + (root / "tags.conf").string();
        return out;
    }
    const auto listed = parse_tags(tags_text);
    for (int n = 1; n <= count; ++n) {
        const std::string id = sim_id(prefix, n);
        bool in_tags = false;
        for (const auto& l : listed) in_tags = in_tags || l.id == id;
        std::error_code ec;
        if (!in_tags) {
            why = "node " + id + " has no tags.conf line (run provision first)";
            return out;
        }
        // Checks that the key file is there as a regular file, so a folder of that name does not
        // pass. Its size is checked later, by read_key_file.
        if (!fs::is_regular_file(key_path(root, id), ec)) {
            why = "node " + id + " has no key file (run provision first)";
            return out;
        }
        out.push_back(id);
    }
    return out;
}

}  // namespace tsn::sim
