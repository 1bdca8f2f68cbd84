#pragma once
// One live shared folder as the helper window shows it; its id is that of the folder's record.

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
