// The fill: rows made from the data files already stored, for the uploads
// the history does not know (a new database, rows a fault or a full queue
// lost, a station killed before its writer committed). The data tree is
// walked tag folder by tag folder (<root>/<tag>/*.csv, the "+plus_tsn"
// folder of container files left out); of each CSV data file only the head
// is read: its Ident and Tag lines and its summary block. Container files
// (FILE_TYPE, tsn) are not read: their uploads are in the history only when
// they came in live.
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

#include "common/file_env.h"
#include "history/history_db.h"

namespace tsn {

struct fill_result {
    std::size_t files = 0;  // CSV data files looked at
    std::size_t added = 0;  // rows made
};

// Called after each tag folder: folders done, folders in all.
using fill_progress = std::function<void(std::size_t done, std::size_t total)>;

// Adds the rows of the data files under root that db does not know; stops
// early once *stop is set. Rows older than oldest (when given) are not made.
fill_result fill_history(file_env& files, history_db& db, const std::filesystem::path& root,
                         const fill_progress& progress = {}, const std::atomic<bool>* stop = nullptr,
                         std::optional<long long> oldest = std::nullopt);

}  // namespace tsn
