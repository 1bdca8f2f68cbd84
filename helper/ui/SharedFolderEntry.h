#pragma once
// One live shared folder as the helper window shows it; `id` is its SharedFolderConfig's id.

#include <QUuid>

#include <string>

namespace pelko::helper {

struct SharedFolderEntry {
    QUuid id;
    std::string path;
    bool readOnly = false;

    bool operator==(const SharedFolderEntry&) const = default;
};

}  // namespace pelko::helper
