#pragma once
// What a new VM is created with; never stored.

#include "kit/bundle/NetworkConfig.h"
#include "kit/bundle/SharedFolderConfig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::kit {

struct InitOptions {
    std::int64_t cpus = 0;
    std::uint64_t memoryGiB = 0;
    std::uint64_t diskGiB = 0;
    // Absent: a restore image is searched for.
    std::optional<std::string> restoreImagePath{};
    std::optional<std::string> sharedFolderPath{};
    bool sharedFolderWritable = false;
    std::vector<SharedFolderConfig> sharedFolders{};
    std::optional<NetworkConfig> networkConfig{};

    bool operator==(const InitOptions&) const = default;
};

}  // namespace pelko::kit
