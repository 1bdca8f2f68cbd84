#pragma once
// Web addresses the guest asks the host to open.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pelko::kit {

struct URLListResponse {
    std::vector<std::string> urls;

    static URLListResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const URLListResponse&) const = default;
};

}  // namespace pelko::kit
