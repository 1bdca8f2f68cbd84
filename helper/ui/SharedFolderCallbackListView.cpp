/*
 * Adapts the general folder list editor to an owner that keeps the list itself. The constructor
 * passes the base class a fixed style and the owner's three handlers, then shows the first
 * folders. Edits leave through those handlers, and the owner's next list comes in through
 * setFolders, which turns its entries into the editor's own records.
 */
#include "helper/ui/SharedFolderCallbackListView.h"

#include <QVBoxLayout>

namespace pelko::helper {

namespace {

// The sheet's tests find widgets by these object names, so renaming one breaks the lookups.
// Designated initialisers must keep the order in which Style declares its fields.
kit::SharedFolderListEditor::Style editorStyle() {
    return {
        .placeholderName = "sharedFolderPlaceholder",
        .rowName = "sharedFolderRow",
        .folderNameName = "sharedFolderName",
        .pathName = "sharedFolderPath",
        .flagName = "sharedFolderReadOnly",
        .removeButtonName = "sharedFolderRemoveButton",
        .addButtonName = "sharedFolderAddButton",
        .readOnlyChoiceName = "sharedFolderReadOnlyChoice",
        .chooser = SharedFolderCallbackListView::folderChooserOptions(),
        .flag = kit::SharedFolderListEditor::FlagStyle::checkbox,
        .dividerWithoutRows = true,
    };
}

}  // namespace

SharedFolderCallbackListView::SharedFolderCallbackListView(std::vector<SharedFolderEntry> folders,
                                                           AddHandler onAdd, RemoveHandler onRemove,
                                                           ToggleReadOnlyHandler onToggleReadOnly,
                                                           platform::OpenPanel chooseFolder, QWidget* parent)
    : SharedFolderListEditor(editorStyle(),
                             {.add = std::move(onAdd),
                              .remove = std::move(onRemove),
                              .setReadOnly = std::move(onToggleReadOnly)},
                             std::move(chooseFolder), parent) {
    // The list sits at the top of the height the sheet gives it.
    static_cast<QVBoxLayout*>(layout())->addStretch(1);
    // Done last, once the base class has been constructed with its layout.
    setFolders(folders);
}

void SharedFolderCallbackListView::setFolders(const std::vector<SharedFolderEntry>& folders) {
    std::vector<Folder> shown;
    shown.reserve(folders.size());
    for (const auto& entry : folders)
        shown.push_back({entry.id, entry.path, entry.readOnly});
    // The base class has to be named: plain setFolders would find this class's own function, which
    // takes entries.
    SharedFolderListEditor::setFolders(std::move(shown));
}

// Static, so that editorStyle can call it before the view exists.
platform::OpenPanelOptions SharedFolderCallbackListView::folderChooserOptions() {
    platform::OpenPanelOptions options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.prompt = "Share";
    options.message = "Select a folder to share with the VM";
    return options;
}

}  // namespace pelko::helper
