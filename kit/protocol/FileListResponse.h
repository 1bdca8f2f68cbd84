#pragma once
// Guest files queued for the host to fetch.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pelko::kit {

struct FileListResponse {
    std::vector<std::string> files;

    static FileListResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const FileListResponse&) const = default;
};

}  // namespace pelko::kit
