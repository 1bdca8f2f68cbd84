#pragma once
// The outcome of a command run in the guest.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace pelko::kit {

struct ExecResponse {
    std::int32_t exitCode = 0;
    std::string stdout;
    std::string stderr;

    static ExecResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const ExecResponse&) const = default;
};

}  // namespace pelko::kit
