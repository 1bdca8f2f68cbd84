/*
 * Pairs each struct with a decode and an encode for its JSON form: the list is an object whose
 * "apps" array holds the entries, and equality compares all fields, with entry order significant.
 */
#pragma once
// The guest's running applications, as its agent lists them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::kit {

struct AppInfo {
    std::string name;
    std::string bundleId;
    std::int32_t pid = 0;
    bool isActive = false;

    static AppInfo decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const AppInfo&) const = default;
};

struct AppListResponse {
    std::vector<AppInfo> apps;

    static AppListResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const AppListResponse&) const = default;
};

}  // namespace pelko::kit
