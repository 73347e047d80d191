#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Builders of the request messages; each sets its members on target (a null target becomes an
// object, other members stay) and returns true.
bool queryStatusRequest(const std::string& path, nlohmann::json& target);
bool menuItemsRequest(const std::string& path, nlohmann::json& target);
bool sublimeRunRequest(const std::string& full, const std::string& cmd, const std::string& native,
                       nlohmann::json& target);
bool doneMessage(nlohmann::json& target, const std::string& filePath, bool deleteFile, const std::string& tempPath,
                 const std::string& password);
