// A folder already listed under a canonically equal path is not added twice; the rows are shown
// afresh from the owner's list after every change.
#include "app/library/SharedFolderListView.h"

#include <algorithm>

namespace pelko::app {

namespace {

// Composition makes "e" plus a combining acute equal to the single character "é". Only the
// characters are composed: "/srv/./Cafe" and "/srv/Cafe" stay different, and the disk is not
// consulted.
QString canonical(const std::string& path) {
    return QString::fromStdString(path).normalized(QString::NormalizationForm_C);
}

kit::SharedFolderListEditor::Style editorStyle() {
    return {
        .placeholderName = "sharedFolder.noFoldersPlaceholder",
        .rowName = "sharedFolder.row",
        .folderNameName = "sharedFolder.name",
        .pathName = "sharedFolder.path",
        .flagName = "sharedFolder.readOnlyBadge",
        .removeButtonName = "sharedFolder.removeButton",
        .addButtonName = "sharedFolder.addButton",
        .readOnlyChoiceName = "sharedFolder.readOnlyCheckbox",
        .chooser = SharedFolderListView::folderChooserOptions(),
        .flag = kit::SharedFolderListEditor::FlagStyle::badge,
        .dividerWithoutRows = false,
    };
}

}  // namespace

// The callbacks capture `this` before m_folders is bound, so they must not run while the base
// class is being constructed. That is also why the first fill waits for the constructor body.
SharedFolderListView::SharedFolderListView(std::vector<kit::SharedFolderConfig>& folders,
                                           platform::OpenPanel chooseFolder, QWidget* parent)
    : SharedFolderListEditor(
          editorStyle(),
          {
              .add = [this](const std::string& path, bool readOnly) { addFolder(path, readOnly); },
              .remove = [this](const QUuid& id) { remove(id); },
              .setReadOnly = {},
          },
          std::move(chooseFolder), parent),
      m_folders(folders) {
    valueReplaced();
}

platform::OpenPanelOptions SharedFolderListView::folderChooserOptions() {
    platform::OpenPanelOptions options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.prompt = "Select";
    options.message = "Choose a folder to share with the VM";
    return options;
}

// Rebuilds the whole set of rows from m_folders, so callers change the list first and call this
// afterwards.
void SharedFolderListView::valueReplaced() {
    std::vector<Folder> shown;
    shown.reserve(m_folders.size());
    for (const auto& folder : m_folders)
        shown.push_back({folder.id, folder.path, folder.readOnly});
    setFolders(std::move(shown));
}

// The chosen path is stored as it was spelled; the composed form serves only the comparison. A
// duplicate is dropped along with its flag, so choosing a read-only folder again as writable
// leaves it read-only.
void SharedFolderListView::addFolder(const std::string& path, bool readOnly) {
    const QString wanted = canonical(path);
    if (std::any_of(m_folders.begin(), m_folders.end(),
                    [&](const kit::SharedFolderConfig& folder) { return canonical(folder.path) == wanted; }))
        return;
    // The fresh id is what remove() later matches, so a row can be removed without relying on its
    // position or path.
    m_folders.push_back({QUuid::createUuid(), path, readOnly});
    valueReplaced();
}

// An id that is not in the list erases nothing; the rows are still rebuilt.
void SharedFolderListView::remove(const QUuid& id) {
    std::erase_if(m_folders, [&](const kit::SharedFolderConfig& folder) { return folder.id == id; });
    valueReplaced();
}

}  // namespace pelko::app
