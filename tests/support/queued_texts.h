// Reading what the code under test queued for the console or the event log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace tsn::testing {

// Takes every text out of the queue, in order.
inline std::vector<std::string> drain(text_queue& q) {
    std::vector<std::string> out;
    while (auto t = q.take()) out.push_back(std::move(*t));
    return out;
}

// The texts joined with a record separator, for searching across them.
inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\x1e";
    return s;
}

inline bool has(const std::string& all, std::string_view part) { return all.find(part) != std::string::npos; }

}  // namespace tsn::testing
