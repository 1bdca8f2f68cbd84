#pragma once
// The "Shared Folders" sheet's list editor: each row has its own "Read Only" checkbox, and every
// edit goes to the owner, whose next list is what the rows show.

#include "helper/ui/SharedFolderEntry.h"
#include "kit/widgets/SharedFolderListEditor.h"

#include <functional>
#include <string>
#include <vector>

namespace pelko::helper {

class SharedFolderCallbackListView : public kit::SharedFolderListEditor {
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

    void setFolders(const std::vector<SharedFolderEntry>& folders);

    static platform::OpenPanelOptions folderChooserOptions();
};

}  // namespace pelko::helper
