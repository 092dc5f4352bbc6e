// Provisioning of simulated nodes into a station root: one key file per node
// in connection_keys, its line in tags.conf and, when the root has none, a
// default schedule. Existing key files and tags.conf lines are kept, so
// provisioning again only adds what is missing.
//
// Not thread-safe with respect to the files it writes; call from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/node_ident.h"

namespace tsn::sim {

// A key file: the node's ID field, then its key.
inline constexpr std::size_t KEY_FILE_SIZE = ID_FIELD_SIZE + NODE_KEY_SIZE;  // 80
inline constexpr const char* DEFAULT_SCHEDULE_LINE = "*, daily, 00:00, +00:30*?";

// The ID of simulated node n (from 1): prefix and four digits, "SIM0001".
std::string sim_id(std::string_view prefix, int n);

// The 80 bytes of a key file: the ID filled up with NUL bytes to 16 bytes,
// then the 64-byte key. The ID has at most 16 bytes.
std::array<std::uint8_t, KEY_FILE_SIZE> key_file_bytes(std::string_view id, std::string_view key);

// One accepted line of tags.conf.
struct tag_line {
    std::string tag;
    std::string id;
};

// The accepted lines of a node list text, as the station reads it: comments
// from "#" cut, items split at "," and trimmed, lines with fewer than two
// items skipped, the first line of a tag or an ID wins.
std::vector<tag_line> parse_tags(std::string_view text);

struct provisioned_node {
    std::string id;
    std::string tag;
    bool key_written = false;   // false: its key file was there already
    bool line_written = false;  // false: tags.conf listed it already
};

struct provision_result {
    std::vector<provisioned_node> nodes;
    bool schedule_written = false;
    std::string error;  // empty on success

    bool ok() const noexcept { return error.empty(); }
};

// Provisions nodes 1..count under root (the TSRN_ROOT folder, created with
// missing parents). Fails, writing nothing more, when a tag it would add is
// listed in tags.conf for another ID.
provision_result provision(const std::filesystem::path& root, int count, std::string_view prefix,
                           std::string_view tag_prefix);

// The 64-byte key of a key file: none when the file cannot be read or does
// not hold exactly 80 bytes. why tells the reason.
std::optional<std::string> read_key_file(const std::filesystem::path& file, std::string& why);

// The key file of a node in a station root.
std::filesystem::path key_path(const std::filesystem::path& root, std::string_view id);

// The IDs of simulated nodes 1..count that have both a key file and a
// tags.conf line in root; why tells the first one missing, if any.
std::vector<std::string> provisioned_ids(const std::filesystem::path& root, int count, std::string_view prefix,
                                         std::string& why);

}  // namespace tsn::sim
