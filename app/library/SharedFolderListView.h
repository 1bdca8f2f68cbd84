#pragma once
// The shared-folder editor of the create and edit sheets: a row per folder (name, path, a "Read
// Only" badge, a remove control) and a bottom bar with "Add Folder…" and the "Read Only" choice
// for folders added from then on. It edits the owning sheet's list in place and stores nothing.

#include "kit/bundle/SharedFolderConfig.h"
#include "platform/widgets/ListFrame.h"
#include "platform/widgets/OpenPanel.h"

#include <vector>

class QCheckBox;
class QLabel;

namespace pelko::app {

class SharedFolderListView : public platform::ListFrame {
    Q_OBJECT
public:
    // `folders` is the owner's list; it must outlive the editor.
    SharedFolderListView(std::vector<kit::SharedFolderConfig>& folders, platform::OpenPanel chooseFolder,
                         QWidget* parent = nullptr);

    // The owner replaced the list: show it.
    void valueReplaced();
    static platform::OpenPanelOptions folderChooserOptions();

private:
    void selectFolder();
    void addFolder(const std::string& path);
    void remove(const QUuid& id);
    QWidget* makeRow(const kit::SharedFolderConfig& folder);

    std::vector<kit::SharedFolderConfig>& m_folders;
    platform::OpenPanel m_chooseFolder;
    QLabel* m_placeholder;
    QWidget* m_rows;
    QWidget* m_bottomDivider;
    QCheckBox* m_readOnly;
};

}  // namespace pelko::app
