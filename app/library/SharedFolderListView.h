#pragma once
// The shared-folder editor of the create and edit sheets. It edits the owning sheet's list in
// place and stores nothing; read-only folders carry a "Read Only" badge.

#include "kit/bundle/SharedFolderConfig.h"
#include "kit/widgets/SharedFolderListEditor.h"

#include <vector>

namespace pelko::app {

class SharedFolderListView : public kit::SharedFolderListEditor {
    Q_OBJECT
public:
    // `folders` is the owner's list; it must outlive the editor.
    SharedFolderListView(std::vector<kit::SharedFolderConfig>& folders, platform::OpenPanel chooseFolder,
                         QWidget* parent = nullptr);

    // The owner replaced the list: show it.
    void valueReplaced();
    static platform::OpenPanelOptions folderChooserOptions();

private:
    void addFolder(const std::string& path, bool readOnly);
    void remove(const QUuid& id);

    std::vector<kit::SharedFolderConfig>& m_folders;
};

}  // namespace pelko::app
