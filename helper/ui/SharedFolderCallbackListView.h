#pragma once
// The shared-folder list editor: one row per folder (name, path, its own "Read Only" checkbox and
// a remove control) and a bottom bar with "Add Folder…" and the "Read Only" choice for the next
// folder added. It decides nothing: every edit goes out through a callback, and a row changes only
// when the owner hands in the next list.

#include "helper/ui/SharedFolderEntry.h"
#include "platform/widgets/ListFrame.h"
#include "platform/widgets/OpenPanel.h"

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;

namespace pelko::platform {
class RowList;
}

namespace pelko::helper {

class SharedFolderCallbackListView : public platform::ListFrame {
    Q_OBJECT

public:
    using AddHandler = std::function<void(const std::string& path, bool readOnly)>;
    using RemoveHandler = std::function<void(const QUuid& id)>;
    using ToggleReadOnlyHandler = std::function<void(const QUuid& id, bool readOnly)>;

    // Without `onToggleReadOnly` the rows' checkboxes change nothing. `chooseFolder` is asked for
    // the folder to add.
    SharedFolderCallbackListView(std::vector<SharedFolderEntry> folders, AddHandler onAdd,
                                 RemoveHandler onRemove, ToggleReadOnlyHandler onToggleReadOnly,
                                 platform::OpenPanel chooseFolder, QWidget* parent = nullptr);

    void setFolders(std::vector<SharedFolderEntry> folders);
    const std::vector<SharedFolderEntry>& folders() const { return m_folders; }
    // The choice the next added folder gets; checked on every new editor.
    bool readOnly() const;

    static platform::OpenPanelOptions folderChooserOptions();

private:
    void rebuildRows();
    QWidget* makeRow(const SharedFolderEntry& entry);
    void selectFolder();

    std::vector<SharedFolderEntry> m_folders;
    AddHandler m_onAdd;
    RemoveHandler m_onRemove;
    ToggleReadOnlyHandler m_onToggleReadOnly;
    platform::OpenPanel m_chooseFolder;
    QLabel* m_placeholder;
    platform::RowList* m_rows;
    QCheckBox* m_readOnly;
};

}  // namespace pelko::helper
