// The fill: rows made from the data files already stored, for the uploads
// the history does not know (a new database, rows a fault or a full queue
// lost, a station killed before its writer committed). The data tree is
// walked tag folder by tag folder (<root>/<tag>/*.csv and *.tsn, the
// "+plus_tsn" folder of the container files beside summary CSV files left
// out); of each data file only the head is read: of a CSV file its Ident
// and Tag lines and its summary block, of a container file (FILE_TYPE tsn)
// what the container reader makes of its head (the device side knows the
// container's layout: device/upload_store.h, stored_container), the same
// summary block its upload handed to the history.
//
// Files go through the station's file environment. A file that cannot be
// read or is no data file is passed over; a database fault is thrown
// (history_db.h).
//
// Threads: the one that owns the database connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/file_env.h"
#include "core/stored_uploads.h"
#include "history/history_db.h"

namespace tsn {

struct fill_result {
    std::size_t files = 0;  // data files looked at
    std::size_t added = 0;  // rows made
};

// Called after each tag folder: folders done, folders in all.
using fill_progress = std::function<void(std::size_t done, std::size_t total)>;

// The stored upload of a container file from its first bytes, its tag and
// its name; none when they are no container file. Empty: container files
// are passed over.
using container_reader = std::function<std::optional<stored_upload>(std::span<const std::uint8_t> head,
                                                                    std::string_view tag, std::string_view file_name)>;

// Adds the rows of the data files under root that db does not know; stops
// early once *stop is set. Rows older than oldest (when given) are not made.
fill_result fill_history(file_env& files, history_db& db, const std::filesystem::path& root,
                         const fill_progress& progress = {}, const std::atomic<bool>* stop = nullptr,
                         std::optional<long long> oldest = std::nullopt, const container_reader& containers = {});

// The database at path opened for a rebuild. A damaged one (it is no
// database, or the quick check finds it broken) is moved aside first, with
// its -wal and -shm files, to "<name>.damaged-<local time %Y%m%d%H%M%S>" (now),
// and a fresh one made; moved_to tells where (empty when it was whole).
// Throws std::system_error when it cannot be opened or moved.
std::unique_ptr<history_db> open_for_rebuild(file_env& files, const std::filesystem::path& path, double now,
                                             std::filesystem::path& moved_to);

}  // namespace tsn
