#pragma once
// The shared-folder list editor of the library's sheets and the helper's "Shared Folders" sheet:
// one row per folder (name, path, its read-only flag, a remove control) and a bottom bar with
// "Add Folder…" and the "Read Only" choice for the next folder added. It decides nothing: every
// edit goes out through a handler, and the rows change only when the owner hands in a list.

#include "platform/widgets/ListFrame.h"
#include "platform/widgets/OpenPanel.h"

#include <QUuid>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;

namespace pelko::platform {
class RowList;
}  // namespace pelko::platform

namespace pelko::kit {

class SharedFolderListEditor : public platform::ListFrame {
    Q_OBJECT

public:
    struct Folder {
        QUuid id;
        std::string path;
        bool readOnly = false;
    };

    // How a row shows its folder's flag: a "Read Only" badge on read-only folders only, or a
    // "Read Only" checkbox on every row that asks the owner to change the flag.
    enum class FlagStyle { badge, checkbox };

    // What differs between the two owners: the identifiers of the parts, the chooser's words,
    // the flag of a row, and whether the divider above the bar stays when the list is empty.
    struct Style {
        QString placeholderName;
        QString rowName;
        QString folderNameName;
        QString pathName;
        QString flagName;
        QString removeButtonName;
        QString addButtonName;
        QString readOnlyChoiceName;
        platform::OpenPanelOptions chooser;
        FlagStyle flag = FlagStyle::badge;
        bool dividerWithoutRows = false;
    };

    struct Handlers {
        std::function<void(const std::string& path, bool readOnly)> add;
        std::function<void(const QUuid& id)> remove;
        // Without it a row's checkbox changes nothing.
        std::function<void(const QUuid& id, bool readOnly)> setReadOnly;
    };

    SharedFolderListEditor(Style style, Handlers handlers, platform::OpenPanel chooseFolder,
                           QWidget* parent = nullptr);

    void setFolders(std::vector<Folder> folders);
    // The choice the next added folder gets; checked on every new editor.
    bool readOnly() const;

private:
    QWidget* makeRow(const Folder& folder);
    QWidget* makeFlag(const Folder& folder, QWidget* row);
    void selectFolder();

    Style m_style;
    Handlers m_handlers;
    platform::OpenPanel m_chooseFolder;
    QLabel* m_placeholder;
    platform::RowList* m_rows;
    QWidget* m_barDivider;
    QCheckBox* m_readOnly;
};

}  // namespace pelko::kit
