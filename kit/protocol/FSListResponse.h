#pragma once
// A guest directory listing as the agent reports it; sizes and times are carried, never interpreted.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::kit {

struct FSEntry {
    std::string name;
    bool isDir = false;
    std::int64_t size = 0;
    double modified = 0;

    static FSEntry decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const FSEntry&) const = default;
};

struct FSListResponse {
    std::string path;
    std::vector<FSEntry> entries;

    static FSListResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const FSListResponse&) const = default;
};

}  // namespace pelko::kit
