/*
 * Runs the snapshot sheet against a real bundle in a temporary folder and compares the alerts with
 * the snapshots then found on disk. Each test starts from a fresh bundle "Dev" and an open sheet,
 * confirms a name, and runs the main loop until the sheet closes or an alert appears.
 */
#include "app/library/CreateSnapshotView.h"

#include "app/library/LibraryTestSupport.h"
#include "app/library/VMContextMenu.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CreateSnapshotViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path folder = m_library.shell().folder().path();
        m_bundle = kit::testing::makeMachineBundle(folder, "Dev.PelkoVM", kit::testing::sampleConfig());
        m_library.store().addBundles({testing::text(m_bundle)});
        // The sheet is built from the store's first VM, so the store must have finished reading
        // the bundle; at(0) would otherwise fail.
        testing::waitForReads(m_library.store());
        m_view = std::make_unique<CreateSnapshotView>(m_library.store().vms().at(0), folder,
                                                      [this] { ++m_closed; });
        m_view->show();
    }
    QLineEdit* field() { return m_view->findChild<QLineEdit*>("createSnapshot.nameField"); }
    QPushButton* createButton() { return m_view->findChild<QPushButton*>("createSnapshot.confirmButton"); }
    QStringList snapshots() { return VMContextMenu::listSnapshots(testing::text(m_bundle)); }

    // Declared before m_view, so the library is still there when the sheet is destroyed.
    testing::LibraryFixture m_library;
    fs::path m_bundle;
    std::unique_ptr<CreateSnapshotView> m_view;
    int m_closed = 0;
};

TEST_F(CreateSnapshotViewTest, OpensEmptyWithCreateDisabled) {
    EXPECT_EQ(m_view->findChild<QLabel*>("createSnapshot.title")->text(), "Create a snapshot of \"Dev\"");
    EXPECT_EQ(field()->text(), "");
    EXPECT_EQ(field()->placeholderText(), "Snapshot name");
    EXPECT_EQ(m_view->findChild<QLabel*>("createSnapshot.note")->text(),
              "Snapshots capture the full VM state including disk. This may take a while for large disks.");
    EXPECT_EQ(createButton()->text(), "Create");
    EXPECT_FALSE(createButton()->isEnabled());
}

TEST_F(CreateSnapshotViewTest, TakesTheSnapshotUnderTheTrimmedNameAndCloses) {
    // Trimming removes only the outer spaces; the one inside "Before Update" stays and becomes
    // part of the folder's name.
    field()->setText("  Before Update  ");
    m_view->createSnapshot();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_closed == 1; }, 60s));
    EXPECT_EQ(snapshots(), QStringList{"Before Update"});
    // Equal configurations show that the snapshot holds the bundle's files and is not just a
    // folder of the right name.
    EXPECT_EQ(kit::testing::readText(m_bundle / "Snapshots" / "Before Update" / "config.json"),
              kit::testing::readText(m_bundle / "config.json"));
}

TEST_F(CreateSnapshotViewTest, RefusalsKeepTheSheetAndTheTypedName) {
    // An empty folder is enough to take the name; " Taken" meets it after trimming.
    fs::create_directories(m_bundle / "Snapshots" / "Taken");
    struct Case {
        const char* what;
        bool running;
        QString typed;
        QString message;
    } cases[] = {
        {"taken", false, " Taken", "Snapshot 'Taken' already exists for 'Dev'."},
        {"running", true, "Fresh", "Stop the VM before taking a snapshot to avoid inconsistent state."},
    };
    for (const auto& c : cases) {
        // The owner file names this test's own process, which is certainly alive, so the VM counts
        // as running. It is never removed, so the running case has to come last.
        if (c.running)
            kit::writeVMLockOwner(kit::VMLockOwner::embedded(::getpid()), m_bundle / "quenby.pid");
        field()->setText(c.typed);
        m_view->createSnapshot();
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(pelko::testing::runMainLoopUntil(
            [&] { return (alert = m_view->findChild<QMessageBox*>("createSnapshot.errorAlert")) != nullptr; },
            60s))
            << c.what;
        EXPECT_TRUE(testing::showsTitleAndMessage(alert, "Unable to Create Snapshot", c.message)) << c.what;
        EXPECT_EQ(field()->text(), c.typed) << c.what;
        EXPECT_TRUE(createButton()->isEnabled()) << c.what;
        // All cases share one sheet, so without this the next search would find the old alert at
        // once and compare it with the wrong message.
        delete alert;
    }
    EXPECT_EQ(m_closed, 0);
    // The only entry is the folder made above: neither refusal left a partial snapshot.
    EXPECT_EQ(snapshots(), QStringList{"Taken"});
}

// The guest left a FIFO in its working copy, which no disk holds: the snapshot is taken all the
// same, and the sheet says what it lacks in the stop's own sentence, then closes once that is read.
TEST_F(CreateSnapshotViewTest, SaysWhatTheSnapshotLacksAndClosesOnceThatIsRead) {
    // The FIFO goes into the working copy before the button is pressed, so that the snapshot has
    // something to leave out.
    const fs::path workingCopy = kit::testing::keptWorkingCopy(m_bundle);
    ASSERT_EQ(::mkfifo((workingCopy / "pipe").c_str(), 0600), 0);
    field()->setText("Taken");
    QTest::mousePress(createButton(), Qt::LeftButton);
    QTest::mouseRelease(createButton(), Qt::LeftButton);

    QMessageBox* alert = nullptr;
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] {
            alert = m_view->findChild<QMessageBox*>("createSnapshot.leftOutAlert");
            return alert && alert->isVisible();
        },
        60s));
    const auto sentence = platform::guestDiskUnstoredSentence(m_bundle / "disk.img");
    ASSERT_TRUE(sentence) << "the disk stored a FIFO";
    // The sentence has to name the file, so that the comparison below cannot pass on a general
    // remark.
    EXPECT_NE(sentence->find("'pipe'"), std::string::npos) << *sentence;
    EXPECT_TRUE(testing::showsTitleAndMessage(alert, "Snapshot Lacks Some of the Guest's Files",
                                              QString::fromStdString(*sentence)));
    EXPECT_EQ(snapshots(), QStringList{"Taken"});
    EXPECT_EQ(m_view->findChild<QMessageBox*>("createSnapshot.errorAlert"), nullptr);
    // With the alert still open the snapshot is already on disk, but the sheet waits: only the
    // press below lets it close.
    EXPECT_EQ(m_closed, 0);

    QAbstractButton* ok = alert->buttons().value(0);
    ASSERT_NE(ok, nullptr);
    QTest::mousePress(ok, Qt::LeftButton);
    QTest::mouseRelease(ok, Qt::LeftButton);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_closed == 1; }, 60s));
}

}  // namespace
}  // namespace pelko::app
