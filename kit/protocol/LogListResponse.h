#pragma once
// The guest agent's own log lines.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pelko::kit {

struct LogListResponse {
    std::vector<std::string> logs;

    static LogListResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const LogListResponse&) const = default;
};

}  // namespace pelko::kit
