/*
 * Drives the shared-folder editor through its child widgets, found by object name, and checks both
 * the owner's list and what the editor shows. The fixture replaces the folder chooser with a
 * callback that answers on the spot, so a test can click the add button and look at the result
 * without running an event loop. Its vector plays the part of the owning sheet's list.
 */
#include "app/library/SharedFolderListView.h"

#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/RemoveButtonView.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace pelko::app {
namespace {

// An editor whose folder chooser answers with the next queued path (none: cancelled).
struct Editor {
    Editor()
        : view(folders, [this](QWidget*, const platform::OpenPanelOptions& options,
                               platform::OpenPanelCompletion done) {
              lastOptions = options;
              done(answer);
          }) {
        view.show();
    }
    void add(std::optional<std::filesystem::path> path) {
        answer = std::move(path);
        view.findChild<QPushButton*>("sharedFolder.addButton")->click();
    }
    void setReadOnly(bool readOnly) {
        view.findChild<QCheckBox*>("sharedFolder.readOnlyCheckbox")->setChecked(readOnly);
    }
    // Skips widgets hidden within the view, so a hidden placeholder or row does not count even
    // though it can still be found by name.
    int visible(const char* name) const {
        int count = 0;
        for (auto* widget : view.findChildren<QWidget*>(name))
            count += widget->isVisibleTo(&view) ? 1 : 0;
        return count;
    }
    // Declared before the view, which keeps a reference to this list: members are built in order
    // and destroyed in reverse, so the list outlives the editor.
    std::vector<kit::SharedFolderConfig> folders;
    std::optional<std::filesystem::path> answer;
    platform::OpenPanelOptions lastOptions;
    SharedFolderListView view;
};

// The first folder is added with the checkbox untouched and comes out read-only, so the choice
// starts switched on. Clearing it affects the second folder alone, which leaves one badge for two
// rows.
TEST(SharedFolderListViewTest, ReadOnlyChoiceAppliesToFoldersAddedAfterIt) {
    Editor editor;
    EXPECT_EQ(editor.visible("sharedFolder.noFoldersPlaceholder"), 1);
    editor.add("/srv/share");
    EXPECT_TRUE(editor.lastOptions.canChooseDirectories);
    EXPECT_FALSE(editor.lastOptions.canChooseFiles);
    EXPECT_EQ(editor.lastOptions.prompt, "Select");
    EXPECT_EQ(editor.lastOptions.message, "Choose a folder to share with the VM");
    editor.setReadOnly(false);
    editor.add("/home/ana/Projects");
    ASSERT_EQ(editor.folders.size(), 2u);
    EXPECT_TRUE(editor.folders[0].readOnly);
    EXPECT_FALSE(editor.folders[1].readOnly);
    EXPECT_NE(editor.folders[0].id, editor.folders[1].id);
    EXPECT_EQ(editor.visible("sharedFolder.readOnlyBadge"), 1);
    EXPECT_EQ(editor.visible("sharedFolder.noFoldersPlaceholder"), 0);
}

// The first two spellings compose to the same text, so the second add finds the first and the
// count stays at 1, as it does after the cancelled choice.
TEST(SharedFolderListViewTest, CancelledAndCanonicallyEqualFoldersChangeNothing) {
    Editor editor;
    editor.add(std::filesystem::path("/srv/Cafe\xCC\x81"));  // e + combining acute
    editor.add(std::filesystem::path("/srv/Caf\xC3\xA9"));   // precomposed é
    editor.add(std::nullopt);
    ASSERT_EQ(editor.folders.size(), 1u);
    editor.add("/srv/./Cafe");  // another text for another folder
    EXPECT_EQ(editor.folders.size(), 2u);
}

TEST(SharedFolderListViewTest, DividersSitBetweenRowsAndRemovingTheLastBringsBackThePlaceholder) {
    Editor editor;
    for (const char* path : {"/", "/a", "/b"})
        editor.add(path);
    EXPECT_EQ(editor.visible("sharedFolder.row"), 3);
    // The root folder has no last path component to use as a name, so "/" itself is expected.
    EXPECT_EQ(editor.view.findChildren<platform::ElidingLabel*>("sharedFolder.name").front()->text(), "/");
    // Two between the three rows, one above the bottom bar.
    EXPECT_EQ(editor.visible("listDivider"), 3);

    // Returns straight after the click, because removing a folder changes the rows from which this
    // list of buttons was taken.
    auto removeFirst = [&] {
        for (auto* button : editor.view.findChildren<platform::FolderRemoveButtonView*>())
            if (button->isVisibleTo(&editor.view))
                return button->click();
    };
    removeFirst();
    removeFirst();
    EXPECT_EQ(editor.folders.size(), 1u);
    // A single row has no neighbour to be divided from, so only the divider above the bottom bar
    // is left.
    EXPECT_EQ(editor.visible("listDivider"), 1);
    removeFirst();
    EXPECT_TRUE(editor.folders.empty());
    EXPECT_EQ(editor.visible("sharedFolder.noFoldersPlaceholder"), 1);
    EXPECT_EQ(editor.visible("sharedFolder.row"), 0);
}

}  // namespace
}  // namespace pelko::app
