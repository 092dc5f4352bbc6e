// Uploads kept over a stop. An upload whose block arrived whole is never
// lost nor stored cut short when the station stops: the stop gives the
// workers a short budget to store what they received; a worker that could
// not store its upload within it (its turn had not come, its conversion was
// still running, data management held the tree) writes the raw block into
// TSRN_ROOT/private/pending/ instead, and the next start converts and stores
// it as the upload would have been stored, then removes it.
//
// A kept file is a container file (ID cut to 10 bytes, name, block: what
// FILE_TYPE tsn stores) followed by one line of JSON with what the
// container cannot hold: the whole node ID, the tag, the exact sample time
// and when it was kept:
//   {"id":"A01","kept":1710378000.5,"sample_ts":1710378000.25,"tag":"north"}
// Its name is the sample time as "%Y%m%d%H%M%S", "-", eight hex digits of
// random bytes, ".tsn": unique, in time order, and built from no text a
// node sent.
//
// The next start stores them (kept_restore.h).
//
// Threads: write_kept_upload from any worker at once (each writes a file of
// its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tsn {

class file_env;

inline constexpr const char* PENDING_DIR = "pending";  // under TSRN_ROOT/private

// TSRN_ROOT/private/pending of the station root tsrn_root.
std::filesystem::path pending_dir(const std::filesystem::path& tsrn_root);

// One upload kept for the next start.
struct kept_upload {
    std::string id;
    std::string tag;
    double sample_ts = 0;  // the node's sample time, as the upload carried it
    double kept = 0;       // when the station kept it
    std::vector<std::uint8_t> block;  // the measurement block as received
};

// The bytes of a kept file (see the header comment).
std::vector<std::uint8_t> kept_file_bytes(const kept_upload& k);
// A kept file read back; none for bytes that are not one (cut short, no
// trailer, a block of the wrong size). Never throws.
std::optional<kept_upload> parse_kept_file(std::span<const std::uint8_t> bytes);

// Writes k into dir (created when missing) as a whole file, replaced
// atomically and flushed to disk; its path. File errors are thrown.
std::filesystem::path write_kept_upload(file_env& env, const std::filesystem::path& dir, const kept_upload& k);

}  // namespace tsn
