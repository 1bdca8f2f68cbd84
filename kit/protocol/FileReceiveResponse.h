#pragma once
// Where the guest stored a file the host sent it.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace pelko::kit {

struct FileReceiveResponse {
    std::string path;

    static FileReceiveResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const FileReceiveResponse&) const = default;
};

}  // namespace pelko::kit
