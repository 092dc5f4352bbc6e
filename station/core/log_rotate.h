// Size-based rotation of growing log files (the console log, the per-node
// timing dumps). Called before each write, while the file is closed (its
// writer opens, appends and closes it at every write): when the file has
// reached its limit it becomes generation 1, older generations move one step
// down ("console.log" -> "console_1.log" -> "console_2.log" ...), the oldest
// is deleted, and an empty file takes its place. One path rotates at most once
// per interval, so a burst of writes cannot rotate it repeatedly.
//
// Threads: any thread may call rotate; the remembered rotation times are
// guarded by the rotator's own lock. The file operations are not locked:
// each path has one writing thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tsn {

class file_env;

inline constexpr long long DEFAULT_SIZE_KB = 100;
inline constexpr double INTERVAL_SEC = 3600.0;
inline constexpr int GENERATION = 3;
inline constexpr double MAX_AGE = 86400.0;  // between two clean-ups of the remembered times

// Generation g (g >= 1) of path: the name split at its last dot into body and
// extension, then body + "_g." + extension. A name without a dot gets body + "_g".
std::filesystem::path generation_path(const std::filesystem::path& path, int g);

class log_rotator {
public:
    // Rotates through env, which also tells the time; env must outlive it.
    explicit log_rotator(file_env& env);

    // Nothing (no value) when the file was not rotated; otherwise the number
    // of older generations that exist afterwards (1 up to gen). gen >= 1.
    // File errors (delete, rename, create) pass to the caller; the rotation
    // time is remembered before them, so the next try waits for the interval.
    std::optional<int> rotate(const std::filesystem::path& path, long long limit_kb = DEFAULT_SIZE_KB,
                              double intvl_sec = INTERVAL_SEC, int gen = GENERATION);

private:
    file_env& env_;
    std::mutex lock_;                          // guards the two members below
    std::map<std::filesystem::path::string_type, double> _lasttime;  // path -> time of its last rotation
    double _last_chk;                          // time of the last clean-up
};


}  // namespace tsn
