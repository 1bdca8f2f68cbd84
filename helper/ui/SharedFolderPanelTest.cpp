// The "Shared Folders" sheet: its size and modality, the rows and the placeholder, the "Read
// Only" choice for added folders, edits reaching the delegate and rows changing only when the
// controller's list comes back, and folders added through it reaching a running guest.
#include "helper/ui/SharedFolderPanel.h"

#include "helper/guest/PelkoClient.h"
#include "helper/services/FolderShareService.h"
#include "helper/services/FolderShareServiceTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/RemoveButtonView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include <algorithm>
#include <deque>

namespace pelko::helper {
namespace {

using pelko::testing::runMainLoopUntil;
namespace fs = std::filesystem;

// Each call makes a new id, so two folders with the same path still differ. A test that compares
// ids has to keep the returned entry.
SharedFolderEntry folder(const std::string& path, bool readOnly = true) {
    return {QUuid::createUuid(), path, readOnly};
}

// Answers the folder chooser with the paths queued, then with a cancel.
class ScriptedChooser {
public:
    // The returned function holds a pointer to this chooser, which must therefore outlive the
    // panel using it.
    platform::OpenPanel panel() {
        return
            [this](QWidget*, const platform::OpenPanelOptions& options, platform::OpenPanelCompletion done) {
                lastOptions = options;
                ++asked;
                // Left empty when no path is queued, which stands for a cancel.
                std::optional<fs::path> answer;
                if (!answers.empty()) {
                    answer = answers.front();
                    answers.pop_front();
                }
                // The answer is given before the call returns, so a click on the add button has
                // finished its work by the next line of a test.
                done(answer);
            };
    }
    std::deque<fs::path> answers;
    platform::OpenPanelOptions lastOptions;
    int asked = 0;
};

// Records the edits; `echo` pushes back what a controller that accepts every edit would.
class SharedFolderPanelTest : public ::testing::Test, public SharedFolderPanelDelegate {
protected:
    void SetUp() override {
        m_window.resize(1024, 768);
        m_window.show();
        m_panel.setDelegate(this);
    }

    // The entries go in before show, which fills the new sheet's model from them.
    void open(std::vector<SharedFolderEntry> entries = {}) {
        m_panel.setEntries(std::move(entries));
        m_panel.show(&m_window);
    }

    void sharedFolderPanelDidAddFolder(SharedFolderPanel& panel, const std::string& path,
                                       bool readOnly) override {
        adds.emplace_back(path, readOnly);
        if (echo) {
            // A copy, because entries() refers to the panel's own list, and a change has to go
            // through setEntries to reach the rows.
            auto entries = panel.entries();
            entries.push_back(folder(path, readOnly));
            panel.setEntries(entries);
        }
    }
    // Only records the id and sends no list back, so the row has to stay.
    void sharedFolderPanelDidRemoveFolder(SharedFolderPanel&, const QUuid& id) override {
        removes.push_back(id);
    }
    // setEntries takes its list by value, so handing the panel its own entries copies them before
    // they are replaced.
    void sharedFolderPanelDidSetReadOnly(SharedFolderPanel& panel, bool readOnly, const QUuid& id) override {
        toggles.emplace_back(id, readOnly);
        // A controller that refuses: the same list comes back.
        panel.setEntries(panel.entries());
    }

    // Null when no sheet is open. find, rows and dividers use the result unchecked, so a test
    // calls them only while one is open.
    QDialog* sheet() const { return qobject_cast<QDialog*>(m_panel.sheetWindow()); }
    template <typename T>
    T* find(const char* name) const {
        return sheet()->findChild<T*>(name);
    }
    // Skips rows that were hidden explicitly but are still children of the sheet, so the count is
    // of the rows on show.
    QList<QWidget*> rows() const {
        QList<QWidget*> shown;
        for (auto* row : sheet()->findChildren<QWidget*>("sharedFolderRow"))
            if (!row->isHidden())
                shown.push_back(row);
        return shown;
    }
    int dividers() const {
        int count = 0;
        for (auto* divider : sheet()->findChildren<QWidget*>("listDivider"))
            count += divider->isHidden() ? 0 : 1;
        return count;
    }

    bool echo = true;
    std::vector<std::pair<std::string, bool>> adds;
    std::vector<QUuid> removes;
    std::vector<std::pair<QUuid, bool>> toggles;
    // Declared before m_panel, which is built from it and keeps the pointer to it. Members are
    // destroyed in reverse, so the panel goes first, then the window, then the chooser.
    ScriptedChooser m_chooser;
    QMainWindow m_window;
    SharedFolderPanel m_panel{m_chooser.panel()};
};

TEST_F(SharedFolderPanelTest, OpensAsAWindowModalSheetOfItsSizeWithThePlaceholder) {
    open();
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->windowTitle(), "Shared Folders");
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet()->parentWidget(), &m_window);
    // The panel's preferredContentSize.
    EXPECT_EQ(sheet()->size(), QSize(480, 300));
    EXPECT_GE(sheet()->minimumSizeHint().width(), 440);
    // isVisibleTo asks about the label relative to the sheet, so the result does not depend on the
    // window being on screen.
    EXPECT_TRUE(find<QLabel>("sharedFolderPlaceholder")->isVisibleTo(sheet()));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(dividers(), 1);  // the one above the bottom bar
}

TEST_F(SharedFolderPanelTest, RowsShowTheNameThePathAndTheFlagWithDividersBetween) {
    open({folder("/Volumes/Data/Projects/Docs", true), folder("/home/u/Music", false),
          folder("/srv/x", true)});
    ASSERT_EQ(rows().size(), 3);
    EXPECT_FALSE(find<QLabel>("sharedFolderPlaceholder")->isVisibleTo(sheet()));
    EXPECT_EQ(rows()[0]->findChild<platform::ElidingLabel*>("sharedFolderName")->text(), "Docs");
    EXPECT_EQ(rows()[0]->findChild<platform::ElidingLabel*>("sharedFolderPath")->text(),
              "/Volumes/Data/Projects/Docs");
    EXPECT_TRUE(rows()[0]->findChild<QCheckBox*>("sharedFolderReadOnly")->isChecked());
    EXPECT_FALSE(rows()[1]->findChild<QCheckBox*>("sharedFolderReadOnly")->isChecked());
    // Two between the three rows and one above the bottom bar.
    EXPECT_EQ(dividers(), 3);
}

TEST_F(SharedFolderPanelTest, ReadOnlyStartsCheckedOnEveryOpeningAndIsKeptAcrossAdds) {
    // Three paths for four clicks: the last click finds the queue empty and gets a cancel.
    m_chooser.answers = {"/a/One", "/a/Two", "/a/Three"};
    open();
    auto* choice = find<QCheckBox>("sharedFolderReadOnlyChoice");
    EXPECT_TRUE(choice->isChecked());
    find<QPushButton>("sharedFolderAddButton")->click();
    // Unchecked after the first add, so the flags sent are true, false, false. The second and
    // third add show that a new list from the delegate does not reset the choice.
    choice->setChecked(false);
    find<QPushButton>("sharedFolderAddButton")->click();
    find<QPushButton>("sharedFolderAddButton")->click();
    EXPECT_FALSE(choice->isChecked());
    EXPECT_EQ(adds, (std::vector<std::pair<std::string, bool>>{
                        {"/a/One", true}, {"/a/Two", false}, {"/a/Three", false}}));
    EXPECT_EQ(rows().size(), 3);

    EXPECT_EQ(m_chooser.lastOptions.prompt, "Share");
    EXPECT_EQ(m_chooser.lastOptions.message, "Select a folder to share with the VM");
    EXPECT_TRUE(m_chooser.lastOptions.canChooseDirectories);
    EXPECT_FALSE(m_chooser.lastOptions.canChooseFiles);

    // A cancelled chooser adds nothing.
    find<QPushButton>("sharedFolderAddButton")->click();
    EXPECT_EQ(adds.size(), 3u);

    find<QPushButton>("sharedFolderPanelDone")->click();
    // The sheet may need the main loop to finish closing, so its end is waited for before the next
    // opening.
    ASSERT_TRUE(runMainLoopUntil([&] { return !m_panel.sheetWindow(); }));
    m_panel.show(&m_window);
    // The panel keeps its entries between openings but not this choice, which was left unchecked
    // in the first sheet.
    EXPECT_TRUE(find<QCheckBox>("sharedFolderReadOnlyChoice")->isChecked());
}

TEST_F(SharedFolderPanelTest, ARefusedToggleLeavesTheCheckboxAsItWas) {
    const auto docs = folder("/a/Docs", true);
    open({docs});
    auto* box = rows()[0]->findChild<QCheckBox*>("sharedFolderReadOnly");
    // The click asks for read-only off. The delegate records that and returns the unchanged list,
    // whose true flag has to win over the state the click gave the box.
    box->click();
    EXPECT_EQ(toggles, (std::vector<std::pair<QUuid, bool>>{{docs.id, false}}));
    ASSERT_TRUE(runMainLoopUntil([&] { return rows().size() == 1; }));
    // The row is looked up again, because the one holding `box` may have been replaced when the
    // list came back.
    EXPECT_TRUE(rows()[0]->findChild<QCheckBox*>("sharedFolderReadOnly")->isChecked());

    // Accepted, the controller's list brings the new flag.
    m_panel.setEntries({{docs.id, docs.path, false}});
    EXPECT_FALSE(rows()[0]->findChild<QCheckBox*>("sharedFolderReadOnly")->isChecked());
}

TEST_F(SharedFolderPanelTest, RemoveSendsTheRowsIdOnceAndTheRowStaysUntilTheListComesBack) {
    const auto docs = folder("/a/Docs");
    open({folder("/a/Music"), docs});
    rows()[1]->findChild<platform::FolderRemoveButtonView*>("sharedFolderRemoveButton")->click();
    // The second row was clicked, so its id is expected, and a single entry shows that it was sent
    // once.
    EXPECT_EQ(removes, std::vector<QUuid>{docs.id});
    // The delegate sent no new list, so both rows are still there.
    EXPECT_EQ(rows().size(), 2);
}

TEST_F(SharedFolderPanelTest, ReturnPressesDoneAndLaterListsDoNotReopenTheSheet) {
    open({folder("/a/Docs")});
    // Closing may delete the dialog, and the pointer then turns null; the wait below accepts
    // either a deleted or a hidden dialog.
    QPointer<QDialog> shown = sheet();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Sent straight to the dialog, so the test does not depend on which window has the keyboard
    // focus.
    QApplication::sendEvent(sheet(), &press);
    EXPECT_TRUE(runMainLoopUntil([&] { return !shown || shown->isHidden(); }));
    // With the sheet gone the list is only stored in the panel, for the next show.
    m_panel.setEntries({folder("/a/Docs"), folder("/a/Music")});
    EXPECT_FALSE(m_panel.sheetWindow());
}

TEST_F(SharedFolderPanelTest, OpeningAgainEndsTheOpenSheet) {
    open();
    QPointer<QDialog> first = sheet();
    m_panel.close();
    m_panel.show(&m_window);
    EXPECT_TRUE(runMainLoopUntil([&] { return !first || first->isHidden(); }));
    // The first dialog may be deleted already; its pointer is then null, which also differs from
    // the new sheet.
    EXPECT_NE(sheet(), first.data());
    EXPECT_TRUE(sheet()->isVisible());
}

// The road of a real controller: the live share of a running machine, and its list pushed back.
class LiveShareDelegate : public SharedFolderPanelDelegate {
public:
    // The service is not owned and has to outlive this delegate.
    explicit LiveShareDelegate(FolderShareService& service) : m_service(service) {}

    void sharedFolderPanelDidAddFolder(SharedFolderPanel& panel, const std::string& path,
                                       bool readOnly) override {
        // Whether the service takes the folder is not checked here; the list pushed back shows the
        // outcome.
        m_service.addFolder({QUuid::createUuid(), path, readOnly});
        pushBack(panel);
    }
    void sharedFolderPanelDidRemoveFolder(SharedFolderPanel& panel, const QUuid& id) override {
        m_service.removeFolder(id);
        pushBack(panel);
    }
    void sharedFolderPanelDidSetReadOnly(SharedFolderPanel& panel, bool readOnly, const QUuid& id) override {
        m_service.setReadOnly(id, readOnly);
        pushBack(panel);
    }

private:
    // Sends what the service holds now, not what was asked for, so after a refused edit the rows
    // stay as they were.
    void pushBack(SharedFolderPanel& panel) {
        std::vector<SharedFolderEntry> entries;
        for (const auto& active : m_service.activeFolders())
            entries.push_back({active.id, active.path, active.readOnly});
        panel.setEntries(entries);
    }

    FolderShareService& m_service;
};

TEST(SharedFolderPanelGuestTest, FoldersAddedInTheSheetReachTheRunningGuest) {
    testing::SharingTestMachine machine;
    machine.start();
    FolderShareService service(machine.virtualMachine(), machine.queue());
    service.start({});
    LiveShareDelegate controller(service);
    ScriptedChooser chooser;
    const fs::path photos = machine.folder("a/Photos");
    // The same path twice, so the second click offers a duplicate instead of a cancel.
    chooser.answers = {photos, photos};
    QMainWindow window;
    window.show();
    // Declared after the chooser, the controller and the window, so it is destroyed before the
    // things it points to.
    SharedFolderPanel panel(chooser.panel());
    panel.setDelegate(&controller);
    panel.show(&window);
    auto* add = panel.sheetWindow()->findChild<QPushButton*>("sharedFolderAddButton");
    add->click();
    // The same folder again is refused by the share: still one row.
    add->click();
    machine.deviceShare();

    std::optional<platform::Result<kit::FSListResponse>> listing;
    PelkoClient client(machine.virtualMachine(), machine.queue());
    // The callback writes to `listing` by reference, and the loop below runs until it has. The
    // optional tells "no answer yet" from an answer that is an error.
    client.listDirectory("/Volumes/My Shared Files", [&](auto result) { listing = std::move(result); });
    ASSERT_TRUE(runMainLoopUntil([&] { return listing.has_value(); }));
    ASSERT_TRUE(listing->ok());
    // One entry although the folder was added twice: the guest sees the same single folder as the
    // sheet and the service.
    ASSERT_EQ(listing->value().entries.size(), 1u);
    EXPECT_EQ(listing->value().entries.front().name, "Photos");
    int rows = 0;
    for (auto* row : panel.sheetWindow()->findChildren<QWidget*>("sharedFolderRow"))
        rows += row->isHidden() ? 0 : 1;
    EXPECT_EQ(rows, 1);
    ASSERT_EQ(service.activeFolders().size(), 1u);
    // The sheet's "Read Only" choice was left as it opens, checked, so the share is read-only.
    EXPECT_TRUE(service.activeFolders().front().readOnly);
}

}  // namespace
}  // namespace pelko::helper
