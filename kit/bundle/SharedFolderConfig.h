#pragma once
// One host folder shared with the guest, as a row of "sharedFolders" in "config.json".

#include "kit/bundle/ConfigJSON.h"

#include <QUuid>

#include <cstddef>
#include <functional>
#include <string>

namespace pelko::kit {

struct SharedFolderConfig {
    QUuid id{};  // row identity for list editors
    std::string path{};
    bool readOnly = false;

    // Makes `path` an absolute standardized path (tilde expanded); returns whether it changed.
    bool normalize();

    static SharedFolderConfig decode(const ConfigJSON::Object& object);
    nlohmann::json encode() const;

    bool operator==(const SharedFolderConfig&) const = default;
};

}  // namespace pelko::kit

template <>
struct std::hash<pelko::kit::SharedFolderConfig> {
    std::size_t operator()(const pelko::kit::SharedFolderConfig& folder) const noexcept {
        return qHash(folder.id) ^ (std::hash<std::string>{}(folder.path) << 1) ^ std::size_t(folder.readOnly);
    }
};
