// What tsn_node_sim prints: JSON (for tests and scripts) or plain text.
// Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "provision.h"
#include "visit.h"

namespace tsn::sim {

nlohmann::json provision_json(const std::filesystem::path& root, const provision_result& r);
std::string provision_text(const std::filesystem::path& root, const provision_result& r);

nlohmann::json visit_json(const visit_result& r);
std::string visit_text(const visit_result& r);

nlohmann::json fleet_json(const fleet_result& r);
std::string fleet_text(const fleet_result& r);

}  // namespace tsn::sim
