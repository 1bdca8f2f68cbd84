// The single-file fetch through the save panel: the user's choice of place, or a cancel.
#include "helper/services/FileTransferService.h"
#include "helper/services/FileTransferServiceTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>

namespace pelko::helper {
namespace {

using namespace testing;
using pelko::testing::runMainLoopUntil;
namespace fs = std::filesystem;

// Runs a fetch through a real save dialog twice, first cancelled and then accepted, and checks the
// transfer state, the reveals and the saved file. The test turns the main loop until
// visibleSavePanel finds the dialog by its object name among the top-level widgets, answers it,
// and turns the loop again until the one transfer has finished. The checks after the loop look at
// what both runs left behind.
QFileDialog* visibleSavePanel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "fetchSavePanel" && widget->isVisible())
            return qobject_cast<QFileDialog*>(widget);
    return nullptr;
}

TEST(FileTransferServiceTest, TheSavePanelDecidesWhereOneFileGoes) {
    TestDownloads downloads;
    QTemporaryDir elsewhere;
    const fs::path chosen = fs::path(elsewhere.path().toStdString()) / "kept notes.txt";
    struct Row {
        bool accept;
        FileTransferState state;
        std::size_t reveals;
    };
    const Row rows[] = {
        {false, FileTransferState::failed("Save cancelled"), 0},
        {true, FileTransferState::completed(chosen.string()), 1},
    };
    for (const auto& row : rows) {
        RevealRecorder reveals;
        ScriptedAgent agent(fetchedFileReply);
        FileTransferService service;
        service.configure(agent.client);
        service.fetchFile("/Users/u/Documents/notes.txt", true);
        QFileDialog* panel = nullptr;
        // The lambda stores the pointer while it polls, so once the wait succeeds panel is the
        // visible dialog.
        ASSERT_TRUE(runMainLoopUntil([&] { return (panel = visibleSavePanel()) != nullptr; }));
        EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
        ASSERT_FALSE(panel->selectedFiles().isEmpty());
        EXPECT_TRUE(panel->selectedFiles().front().endsWith("/notes.txt"))
            << panel->selectedFiles().front().toStdString();
        if (row.accept) {
            // As the user would: another folder, then a name typed into the focused name field.
            panel->setDirectory(elsewhere.path());
            auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromStdString(chosen.filename().string()));
            // QFileDialog makes its own accept() protected; the call through QDialog, where it is
            // public, still reaches that override.
            static_cast<QDialog*>(panel)->accept();
        } else {
            panel->reject();
        }
        ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, 1); }));
        EXPECT_EQ(service.transfers().front().state, row.state);
        // A cancel counts as a failed transfer in the list but must not be reported as an error.
        EXPECT_FALSE(service.lastError().has_value());
        EXPECT_EQ(reveals.urls().size(), row.reveals);
    }
    EXPECT_EQ(fileContents(chosen), "hello");
    EXPECT_EQ(modeOf(chosen), 0755u);
    // With a place chosen or the panel cancelled, nothing may land in the downloads folder.
    EXPECT_TRUE(downloads.names().empty());
}

}  // namespace
}  // namespace pelko::helper
