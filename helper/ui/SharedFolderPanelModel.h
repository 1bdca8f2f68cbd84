#pragma once
// What the "Shared Folders" sheet shows while it is open, and the edits its content sends back
// to its panel.

#include "helper/ui/SharedFolderEntry.h"

#include <QObject>
#include <QUuid>

#include <functional>
#include <string>
#include <vector>

namespace pelko::helper {

class SharedFolderPanelModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const std::vector<SharedFolderEntry>& entries() const { return m_entries; }
    void setEntries(std::vector<SharedFolderEntry> entries);

    std::function<void(const std::string& path, bool readOnly)> onAdd;
    std::function<void(const QUuid& id)> onRemove;
    std::function<void(const QUuid& id, bool readOnly)> onToggleReadOnly;
    std::function<void()> onDone;

signals:
    void entriesChanged();

private:
    std::vector<SharedFolderEntry> m_entries;
};

}  // namespace pelko::helper
