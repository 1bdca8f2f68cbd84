/*
 * Opens the library window over a store of bundles on disk, works it through its actions, its
 * focused values or plain mouse presses, and checks what the window shows against what the store
 * and the disk then hold. A test builds a fixture, adds bundles to it, and gives the view the
 * fixture's store and delegate (the last test makes its own store); the helpers at the top read
 * rows, find an alert's answers and walk the row menus. Bundle reads and snapshot commands end
 * after the call that starts them, so tests wait for pending reads or for
 * `snapshotCommandFinished` before looking at results. A signal spy must therefore exist before
 * the click whose signal it counts. Questions and failures both come back through `openAlert()`,
 * so a test that expects a failure first answers the confirmation and then asks for the alert
 * again.
 */
#include "app/library/VMListDemoView.h"

#include "app/library/LibraryTestSupport.h"
#include "app/library/StartErrorOverlay.h"
#include "app/library/VMIconCache.h"
#include "app/library/VMRowView.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/DemoAppCommands.h"
#include "app/shell/SoftwareUpdater.h"
#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/VisibleTextsTestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace pelko::app {
namespace {

using testing::LibraryFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pelko::testing::fileContents;

// The names the rows show, top to bottom; each row's view is made when asked for.
QStringList shownNames(VMListDemoView& window) {
    QStringList names;
    auto* list = window.findChild<QListView*>("vmList");
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        // The model carries the row's id under UserRole. A row without a valid id is passed over,
        // so the result can be shorter than the model's row count.
        const QVariant id = list->model()->index(i, 0).data(Qt::UserRole);
        // Asking for the view here also makes views for rows out of sight, so a test that counts
        // views must do so with this side effect in mind.
        if (id.isValid())
            names << window.rowView(id.toUuid())->findChild<platform::ElidingLabel*>("vmRow.name")->text();
    }
    return names;
}

// Finds an answer by its role, since its place among the buttons differs between platforms. The
// first match is returned, and null when the alert has no button of that role.
QAbstractButton* button(QMessageBox* alert, QMessageBox::ButtonRole role) {
    for (auto* b : alert->buttons())
        if (alert->buttonRole(b) == role)
            return b;
    return nullptr;
}

// Opens the row's menu with its "…" button, which shows it modally, and picks the enabled item
// `action` with the mouse while it is open; whether it was there to pick.
bool pickFromRowMenu(VMListDemoView& window, const QUuid& id, const char* action) {
    auto* ellipsis = window.rowView(id)->findChild<QToolButton*>("vmRow.ellipsisMenu");
    if (!ellipsis)
        return false;
    // The timer is queued before the press because the press does not return while the menu is
    // open: the menu runs its own event loop, and the timer fires inside it. For the same reason
    // the lambda may hold `picked` and `ellipsis` by reference, as it runs before this function
    // gets past the press.
    bool picked = false;
    QTimer::singleShot(0, &window, [&] {
        QMenu* menu = ellipsis->menu();
        QAction* item = menu ? menu->findChild<QAction*>(action) : nullptr;
        if (!menu || !menu->isVisible() || !item || !item->isEnabled()) {
            // A menu left open would keep its event loop running and the press below would not
            // return, so the failing path closes it. A disabled item counts as not there.
            if (menu)
                menu->close();
            return;
        }
        // The geometry is in the menu's own coordinates, which is what the mouse functions take,
        // so no mapping is needed. The pointer moves onto the item before pressing, as a real one
        // would.
        const QPoint place = menu->actionGeometry(item).center();
        QTest::mouseMove(menu, place);
        QTest::mousePress(menu, Qt::LeftButton, {}, place);
        QTest::mouseRelease(menu, Qt::LeftButton, {}, place);
        picked = true;
    });
    QTest::mousePress(ellipsis, Qt::LeftButton, {}, ellipsis->rect().center());
    // By the time this release is sent the menu has been opened, used and closed again inside the
    // press above.
    QTest::mouseRelease(ellipsis, Qt::LeftButton, {}, ellipsis->rect().center());
    return picked;
}

// Opens the row's menu with its "…" button and goes down its submenus with the mouse: each step
// names an item or a submenu, the last one is picked. Whether it was there to pick.
bool pickFromRowSubmenus(VMListDemoView& window, const QUuid& id, const QStringList& steps) {
    auto* ellipsis = window.rowView(id)->findChild<QToolButton*>("vmRow.ellipsisMenu");
    if (!ellipsis)
        return false;
    bool picked = false;
    QTimer::singleShot(0, &window, [&] {
        // The menus opened so far, outermost first, kept so that a walk that fails can close them
        // again.
        std::vector<QMenu*> open;
        QMenu* menu = ellipsis->menu();
        for (const QString& step : steps) {
            if (!menu || !menu->isVisible())
                break;
            open.push_back(menu);
            QAction* item = nullptr;
            // A step may name the item itself or the submenu hanging from it, as a submenu's entry
            // often has no name of its own. The loop does not stop at a hit, so with two matches
            // the last one counts.
            for (QAction* action : menu->actions())
                if (action->objectName() == step || (action->menu() && action->menu()->objectName() == step))
                    item = action;
            if (!item || !item->isEnabled())
                break;
            const QPoint place = menu->actionGeometry(item).center();
            QTest::mouseMove(menu, place);
            QTest::mousePress(menu, Qt::LeftButton, {}, place);
            QTest::mouseRelease(menu, Qt::LeftButton, {}, place);
            // Success needs both the last name and an item without a submenu. When the last step
            // names a submenu, it is opened, the loop runs out of steps and the menus are closed
            // with `picked` still false. Picking a plain item makes Qt close the chain of menus,
            // so this path returns without closing them.
            if (step == steps.back() && !item->menu()) {
                picked = true;
                return;
            }
            // A submenu may appear only on a later turn of the event loop, so the next step waits
            // until it is visible. An item without a submenu before the last step ends the walk
            // here.
            QMenu* submenu = item->menu();
            if (!submenu || !pelko::testing::runMainLoopUntil([&] { return submenu->isVisible(); }, 30s))
                break;
            menu = submenu;
        }
        // Reached when the walk broke off or its last step was a submenu. The innermost menu
        // closes first and the row's own menu last, which ends the event loop the press below is
        // held in.
        for (auto it = open.rbegin(); it != open.rend(); ++it)
            (*it)->close();
    });
    QTest::mousePress(ellipsis, Qt::LeftButton, {}, ellipsis->rect().center());
    QTest::mouseRelease(ellipsis, Qt::LeftButton, {}, ellipsis->rect().center());
    return picked;
}

// Gives the bundle the four files and then takes a snapshot of it. Each file's content is its own
// name, so "disk.img" holds the text "disk.img"; the revert test relies on this to tell the
// snapshot's disk from one written later.
void makeSnapshot(const App2VM& vm, const std::string& name) {
    for (const char* file :
         {"disk.img", "HardwareModel.bin", "MachineIdentifier.bin", "AuxiliaryStorage.bin"})
        kit::testing::writeText(fs::path(vm.bundlePath.toStdString()) / file, file);
    // Takes the command's output, which would otherwise mix with the test's own.
    std::ostringstream quiet;
    kit::VMController().snapshot(vm.bundlePath.toStdString(), "create", name, quiet);
}

TEST(VMListDemoView, ListsRowsByNameWithoutCaseKeepingTheStoresOrderForEqualNames) {
    LibraryFixture fixture;
    fixture.addVM("beta");
    fixture.addVM("Alpha");
    // The name given to addVM may hold a folder, which has to exist first. The row shows only the
    // last part, so this VM reads "alpha" and equals "Alpha" when case is ignored; being added
    // later, it comes second.
    fs::create_directories(fixture.shell().folder().path() / "sub");
    fixture.addVM("sub/alpha");
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.show();
    EXPECT_EQ(shownNames(window), (QStringList{"Alpha", "alpha", "beta"}));
    // shownNames has asked for a view for each row by now, so three rows must have three views: a
    // fourth would mean a row was given a second one.
    EXPECT_EQ(window.findChildren<VMRowView*>().size(), 3);
    for (const auto* row : window.findChildren<VMRowView*>())
        EXPECT_EQ(row->findChild<platform::ElidingLabel*>("vmRow.name")->text(), row->vm().name);
}

TEST(VMListDemoView, OnlyRowsInSightHaveViewsAndTheyFollowTheStore) {
    LibraryFixture fixture;
    // Kept in the order of adding, so front() is "VM 00" and back() is "VM 39". The numbers are
    // padded to two digits, as 7 to "VM 07", which makes the order by name the same as the order
    // by number.
    std::vector<App2VM> vms;
    for (int i = 0; i < 40; ++i)
        vms.push_back(fixture.addVM(QStringLiteral("VM %1").arg(i, 2, 10, QLatin1Char('0')).toStdString()));
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.resize(640, 520);
    window.show();
    auto* list = window.findChild<QListView*>("vmList");
    // Counts the visible views showing a name instead of answering yes or no, so a row drawn by
    // two views at once gives 2 and fails. Views that exist but are hidden do not count.
    auto viewsShowing = [&](const QString& name) {
        int count = 0;
        for (const auto* row : window.findChildren<VMRowView*>())
            count += row->isVisible() && row->vm().name == name ? 1 : 0;
        return count;
    };
    // The exact number depends on how tall a row is in the running style and font, so the bounds
    // are loose: more than 3, and well below the 40 rows of the model.
    const auto shownRows = window.findChildren<VMRowView*>().size();
    EXPECT_GT(shownRows, 3);
    EXPECT_LT(shownRows, 20);
    EXPECT_EQ(viewsShowing("VM 00"), 1);
    EXPECT_EQ(viewsShowing("VM 39"), 0);

    // The selection is made on a row that is about to scroll out of sight and lose its view. It
    // belongs to the selection model, so it has to outlive the view.
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    list->scrollToBottom();
    // The scroll changes which rows are in sight; one round of events lets the views be swapped
    // before they are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(viewsShowing("VM 39"), 1);
    EXPECT_EQ(viewsShowing("VM 00"), 0);

    // A status change reaches the row in sight; a new bundle sorts in and keeps the selection.
    fixture.store().updateStatus(vms.back().id, RowStatus::running);
    EXPECT_EQ(window.rowView(vms.back().id)->findChild<QLabel*>("vmRow.status")->text(), RowStatus::running);
    fixture.addVM("VM 20a");
    // "VM 00" to "VM 20" take the places 0 to 20, and "VM 20a" sorts right after "VM 20" and
    // before "VM 21", which gives place 21.
    EXPECT_EQ(window.displayOrder().at(21).name, "VM 20a");
    ASSERT_TRUE(window.selectedVM());
    // The new row went in below the selected one, so the same VM stays selected, it is the only
    // one, and its row number is still 0.
    EXPECT_EQ(window.selectedVM()->id, vms.front().id);
    EXPECT_EQ(list->selectionModel()->selectedIndexes().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedIndexes().front().row(), 0);
}

// The window made narrower and wider in turn: after each resize, with nothing left to a later
// turn of the event loop, a running row's status and its two buttons lie inside the list.
TEST(VMListDemoView, ARowFollowsTheListsWidthAtOnceWhenTheWindowNarrows) {
    LibraryFixture fixture;
    const App2VM vm = fixture.addVM("Work");
    fixture.store().updateStatus(vm.id, RowStatus::running);
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.resize(700, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* list = window.findChild<QListView*>("vmList");
    // Starting from 700, the window goes down to 570, up to 700, down to 600 and 520, up to 820
    // and down to 540. The last drop, 280 pixels, is the largest, and the widening steps catch a
    // row that only ever shrinks.
    for (const int width : {570, 700, 600, 520, 820, 540}) {
        SCOPED_TRACE(width);
        window.resize(width, 480);
        // One round of events is all the row gets. Waiting here until the row fits would hide a
        // layout that arrives a turn too late.
        QCoreApplication::processEvents();
        // Makes sure the list took part in the resize. If the window refused to become this
        // narrow, the checks below would pass without saying anything about the width asked for.
        ASSERT_LE(list->viewport()->width(), width);
        const VMRowView* row = window.rowView(vm.id);
        EXPECT_EQ(row->findChild<QLabel*>("vmRow.status")->text(), RowStatus::running);
        for (const char* name : {"vmRow.status", "vmRow.playButton", "vmRow.ellipsisMenu"}) {
            const auto* part = row->findChild<QWidget*>(name);
            ASSERT_NE(part, nullptr) << name;
            EXPECT_TRUE(part->isVisible()) << name;
            // The parts sit inside the row, so their own positions are relative to their parent
            // and must be mapped to the viewport before comparing. QRect::right() is the last
            // pixel inside: a part at 500 with a width of 40 ends at 539 and just fits a list 540
            // wide.
            const QRect placed(part->mapTo(list->viewport(), QPoint(0, 0)), part->size());
            EXPECT_TRUE(list->viewport()->rect().contains(placed))
                << name << " at " << placed.x() << ".." << placed.right() << " in a list "
                << list->viewport()->width() << " wide";
        }
    }
}

TEST(VMListDemoView, SelectionIsPublishedAndGoneWithTheRow) {
    LibraryFixture fixture;
    const auto alpha = fixture.addVM("Alpha");
    VMListDemoView window(fixture.store(), fixture.delegate());
    // Connected before the first selection, so it hears both changes: the row being selected and
    // the selection vanishing with it.
    QSignalSpy changed(&window, &VMListDemoView::focusedValuesChanged);
    EXPECT_FALSE(window.focusedValues().selectedVM);
    auto* list = window.findChild<QListView*>("vmList");
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    ASSERT_TRUE(window.focusedValues().selectedVM);
    EXPECT_EQ(window.focusedValues().selectedVM->id, alpha.id);
    // The test does not touch the selection here. Removing the VM from the store must clear the
    // published value by itself, or menu commands would go on acting on a VM that is no longer
    // listed.
    fixture.store().removeFromList(alpha);
    EXPECT_FALSE(window.focusedValues().selectedVM);
    // A lower bound, since one change of selection may be announced more than once.
    EXPECT_GE(changed.count(), 2);
}

// Reads the state from the registry by bundle path. A VM without a session counts as idle, so
// callers can compare states without a null check.
App2VMRunSession::StateKind sessionState(LibraryFixture& fixture, const App2VM& vm) {
    auto* session = fixture.store().registry().session(vm.bundlePath);
    return session ? session->state().kind : App2VMRunSession::StateKind::idle;
}

TEST(VMListDemoView, EachConfirmationSaysWhatItDoesAndDoesItOnlyWhenConfirmed) {
    // One destructive command: how to ask for it, the exact wording of its question, and how to
    // tell from the store or the disk that it took place. Each case runs in a fixture of its own
    // twice, first cancelled and then confirmed, and `done` must equal the answer given.
    struct Case {
        const char* what;
        std::function<void(VMListDemoView&, const App2VM&)> ask;
        // Also used below to pick out the cases that run a snapshot command, by the word
        // "Snapshot" in the name.
        QString objectName;
        QString title;
        QString message;
        QString action;
        // Whether what the command changes has changed.
        std::function<bool(LibraryFixture&, const App2VM&)> done;
        // Brings the VM into the state the command needs, before the window is made. It is empty
        // by default, which the loop tests for before calling it.
        std::function<void(LibraryFixture&, const App2VM&)> prepare = {};
    };
    const Case cases[] = {
        {"delete", [](VMListDemoView& w, const App2VM& vm) { w.actionsFor(vm).requestDelete(); },
         "vmList.deleteConfirmation", "Delete this virtual machine?",
         "\"Alpha\" will be moved to the Trash. You can restore it from the Trash later if you change your "
         "mind.",
         "Move to Trash",
         [](LibraryFixture& f, const App2VM& vm) {
             // Both halves are needed: a row taken off the list with its bundle still in place
             // would be a removal from the list, not a delete.
             return f.store().vms().empty() && !fs::exists(vm.bundlePath.toStdString());
         }},
        {"terminate", [](VMListDemoView& w, const App2VM& vm) { w.focusedValues().terminateVM(vm); },
         "vmList.terminateConfirmation", "Terminate this virtual machine?",
         "This will immediately stop \"Alpha\" without a graceful shutdown. Any unsaved work inside the VM "
         "will be "
         "lost.",
         "Terminate",
         [](LibraryFixture& f, const App2VM& vm) {
             // The preparation leaves the session in `failed`, so a cancelled question leaves it
             // there and this is false; only terminating moves it to `stopped`.
             return sessionState(f, vm) == App2VMRunSession::StateKind::stopped;
         },
         // The fixture's application has no helper, so this start fails and leaves its session
         // registered without one: terminating it stops it at once.
         [](LibraryFixture& f, const App2VM& vm) {
             f.store().registry().startVM(vm.bundlePath, &f.store(), vm.id, std::nullopt, false);
             ASSERT_EQ(sessionState(f, vm), App2VMRunSession::StateKind::failed);
         }},
        {"revert",
         [](VMListDemoView& w, const App2VM& vm) { w.actionsFor(vm).requestRevertSnapshot("First"); },
         "vmList.revertSnapshotConfirmation", "Revert to snapshot?",
         "This will revert \"Alpha\" to snapshot \"First\". Current state will be lost.", "Revert",
         [](LibraryFixture&, const App2VM& vm) {
             // The snapshot's disk holds the text "disk.img" and the preparation overwrites the
             // bundle's with "written since". Reading "disk.img" back therefore means that the
             // snapshot's copy returned.
             return fileContents(vm.bundlePath.toStdString() + "/disk.img") == "disk.img";
         },
         // The disk changes after the snapshot: a revert brings the snapshot's back.
         [](LibraryFixture&, const App2VM& vm) {
             kit::testing::writeText(vm.bundlePath.toStdString() + "/disk.img", "written since");
         }},
        {"delete snapshot",
         [](VMListDemoView& w, const App2VM& vm) { w.actionsFor(vm).requestDeleteSnapshot("First"); },
         "vmList.deleteSnapshotConfirmation", "Delete snapshot?",
         "Snapshot \"First\" will be permanently deleted from \"Alpha\".", "Delete",
         [](LibraryFixture&, const App2VM& vm) {
             return !fs::exists(vm.bundlePath.toStdString() + "/Snapshots/First");
         }},
    };
    for (const auto& c : cases) {
        for (const bool confirmed : {false, true}) {
            LibraryFixture fixture;
            const auto vm = fixture.addVM("Alpha");
            makeSnapshot(vm, "First");
            if (c.prepare)
                c.prepare(fixture, vm);
            VMListDemoView window(fixture.store(), fixture.delegate());
            // Made before the question is asked, so that a command which ends quickly cannot
            // finish unheard.
            QSignalSpy finished(&window, &VMListDemoView::snapshotCommandFinished);
            c.ask(window, vm);
            QMessageBox* alert = window.openAlert();
            ASSERT_NE(alert, nullptr) << c.what;
            EXPECT_EQ(alert->objectName(), c.objectName);
            EXPECT_EQ(alert->text(), c.title) << c.what;
            EXPECT_EQ(alert->informativeText(), c.message) << c.what;
            // The platform lays the two out in its own order; their roles say which is which.
            ASSERT_EQ(alert->buttons().size(), 2);
            // Checked before use, because the lookup gives null for a missing role and the lines
            // below would dereference it.
            ASSERT_NE(button(alert, QMessageBox::DestructiveRole), nullptr);
            EXPECT_EQ(button(alert, QMessageBox::DestructiveRole)->text(), c.action);
            EXPECT_EQ(button(alert, QMessageBox::DestructiveRole)->palette().color(QPalette::ButtonText),
                      platform::DestructiveStyle::color(alert->palette()))
                << c.what << ": the destructive answer is red";
            ASSERT_NE(button(alert, QMessageBox::RejectRole), nullptr);
            EXPECT_EQ(button(alert, QMessageBox::RejectRole)->text(), QStringLiteral("Cancel"));
            // Return pressed without reading must cancel, so the default is the answer that
            // changes nothing.
            EXPECT_EQ(alert->defaultButton(), button(alert, QMessageBox::RejectRole));
            button(alert, confirmed ? QMessageBox::DestructiveRole : QMessageBox::RejectRole)->click();
            // The comparison minds case, so "vmList.revertSnapshotConfirmation" and
            // "vmList.deleteSnapshotConfirmation" match while "vmList.deleteConfirmation" does
            // not. The two snapshot commands end later and announce it; the other two are judged
            // after a single round of events.
            if (confirmed && c.objectName.contains("Snapshot")) {
                ASSERT_TRUE(finished.wait(30000)) << c.what;
                EXPECT_EQ(window.openAlert(), nullptr) << c.what << ": the command succeeded";
            }
            QCoreApplication::processEvents();
            EXPECT_EQ(c.done(fixture, vm), confirmed) << c.what;
            if (!confirmed) {
                // A cancelled question must leave the VM in the list, whichever command asked it.
                EXPECT_EQ(fixture.store().vms().size(), 1u) << c.what;
            }
            // The alert is closed and its pending value cleared: asking again opens it again.
            c.ask(window, fixture.store().vms().empty() ? vm : fixture.store().vms().front());
            // A confirmed delete has emptied the store, so that run asks again with the value it
            // held from before; the others ask with the store's current one.
            EXPECT_NE(window.openAlert(), nullptr) << c.what;
        }
    }
}

// The row menu's Terminate on a suspended VM throws its saved session away: it asks first, with
// the menu bar's question, and only a confirmed Terminate deletes "suspend.vzvmsave".
TEST(VMListDemoView, TerminateOnASuspendedRowAsksBeforeTheSavedStateGoes) {
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "cancelled");
        LibraryFixture fixture;
        const auto added = fixture.addVM("Alpha");
        const fs::path bundle = added.bundlePath.toStdString();
        // Reads and writes the bundle's configuration directly, past the library's store. The
        // library does not learn of such a change by itself here, which is why the VM is reloaded
        // below.
        const kit::VMConfigStore store{kit::VMFileLayout(bundle)};
        auto config = store.load();
        // The suspended state has two parts in the bundle, this flag and the file
        // "suspend.vzvmsave" written next. The end of the test looks at both, so neither may
        // outlast the other.
        config.isSuspended = true;
        store.save(config);
        kit::testing::writeText(bundle / "suspend.vzvmsave", "saved session");
        fixture.store().reloadVM(added.bundlePath);
        // The reload only starts a read. Without this wait the status below could still be the one
        // from before the flag was set.
        testing::waitForReads(fixture.store());
        ASSERT_EQ(fixture.store().vms().front().status, "Suspended");

        VMListDemoView window(fixture.store(), fixture.delegate());
        // The menu is worked with the mouse, so the window is sized and shown first; the pick
        // fails on a menu that is not visible.
        window.resize(640, 480);
        window.show();
        ASSERT_TRUE(pickFromRowMenu(window, added.id, "vmMenu.terminate")) << "the menu did not offer Terminate";

        QMessageBox* alert = window.openAlert();
        ASSERT_NE(alert, nullptr) << "Terminate acted without asking";
        EXPECT_EQ(alert->objectName(), "vmList.terminateConfirmation");
        EXPECT_EQ(alert->text(), "Terminate this virtual machine?");
        EXPECT_EQ(
            alert->informativeText(),
            "This will discard the saved state of \"Alpha\", so that it starts afresh. Any unsaved work "
            "inside the VM will be lost.");
        // Checked while the question is still open: the file going together with the click on the
        // menu would make the answer meaningless.
        EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave")) << "the state went before the answer";
        auto* answer = button(alert, confirmed ? QMessageBox::DestructiveRole : QMessageBox::RejectRole);
        ASSERT_NE(answer, nullptr);
        QTest::mousePress(answer, Qt::LeftButton, {}, answer->rect().center());
        QTest::mouseRelease(answer, Qt::LeftButton, {}, answer->rect().center());
        QCoreApplication::processEvents();
        // The saved state goes off the main thread, and the row is read again after.
        if (confirmed) {
            // Waits for the row's status and not for the file, because the status changes last:
            // the file goes, then the bundle is read again. The cancelled run has no change to
            // wait for and skips this.
            EXPECT_TRUE(pelko::testing::runMainLoopUntil(
                [&] { return fixture.store().vms().front().status != "Suspended"; }, 60s));
        }
        // Lets reads still under way land in both runs, so a cancelled Terminate that altered the
        // bundle after all would show in the row.
        testing::waitForReads(fixture.store());

        // File, flag and row must agree: all three stay suspended after Cancel and all three have
        // changed after a confirmed Terminate.
        EXPECT_EQ(fs::exists(bundle / "suspend.vzvmsave"), !confirmed);
        EXPECT_EQ(store.load().isSuspended, !confirmed);
        EXPECT_EQ(fixture.store().vms().front().status == "Suspended", !confirmed);
    }
}

// A revert drops the saved state, so the VM boots afresh: its row must stop reading "Suspended".
TEST(VMListDemoView, ARevertedSuspendedRowReadsWhatTheBundleNowHolds) {
    LibraryFixture fixture;
    const auto added = fixture.addVM("Alpha");
    // Taken before the VM is marked suspended, so the saved session is not part of what the revert
    // brings back.
    makeSnapshot(added, "First");
    const fs::path bundle = added.bundlePath.toStdString();
    const kit::VMConfigStore store{kit::VMFileLayout(bundle)};
    auto config = store.load();
    config.isSuspended = true;
    store.save(config);
    kit::testing::writeText(bundle / "suspend.vzvmsave", "saved session");
    fixture.store().reloadVM(added.bundlePath);
    testing::waitForReads(fixture.store());
    ASSERT_EQ(fixture.store().vms().front().status, "Suspended");

    VMListDemoView window(fixture.store(), fixture.delegate());
    window.resize(640, 480);
    window.show();
    QSignalSpy finished(&window, &VMListDemoView::snapshotCommandFinished);
    window.actionsFor(fixture.store().vms().front()).requestRevertSnapshot("First");
    QMessageBox* alert = window.openAlert();
    ASSERT_NE(alert, nullptr);
    auto* revert = button(alert, QMessageBox::DestructiveRole);
    ASSERT_NE(revert, nullptr);
    QTest::mousePress(revert, Qt::LeftButton, {}, revert->rect().center());
    QTest::mouseRelease(revert, Qt::LeftButton, {}, revert->rect().center());
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(window.openAlert(), nullptr) << "the revert failed";
    // The signal reports the end of the command; the row is read from the bundle after that, so
    // the status is compared only once no read is pending.
    testing::waitForReads(fixture.store());

    EXPECT_FALSE(fs::exists(bundle / "suspend.vzvmsave"));
    EXPECT_FALSE(store.load().isSuspended);
    // The store's value and the label in the row are checked separately, because the store could
    // be right while the visible row still shows the old text.
    EXPECT_EQ(fixture.store().vms().front().status, "Stopped");
    EXPECT_EQ(window.rowView(added.id)->findChild<QLabel*>("vmRow.status")->text(), "Stopped");
}

// The guest left a FIFO in its working copy, which no disk holds: a revert picked from the row's
// Snapshots menu tells the person, in an alert of the window, what it drops (the names as plain
// text), while it still lies in the working copy.
TEST(VMListDemoView, ARevertFromTheMenuSaysWhatOfTheGuestsFilesItDrops) {
    LibraryFixture fixture;
    const fs::path bundle = kit::testing::makeMachineBundle(fixture.shell().folder().path(), "Alpha.PelkoVM",
                                                            kit::testing::sampleConfig());
    // Adding bundles by path starts their reads and returns, so the list is only looked at after
    // the wait.
    fixture.store().addBundles({testing::text(bundle)});
    testing::waitForReads(fixture.store());
    ASSERT_EQ(fixture.store().vms().size(), 1u);
    const App2VM vm = fixture.store().vms().front();
    // A name that looks like markup. Shown as rich text the "<b>" would vanish from the alert, so
    // finding it there letter for letter proves that the sentence is plain text.
    const std::string snapshot = "<b>First";
    std::ostringstream quiet;
    kit::VMController().snapshot(bundle, "create", snapshot, quiet);
    const fs::path workingCopy = kit::testing::keptWorkingCopy(bundle);
    // Made after the snapshot, so the FIFO exists only in the working copy and is something the
    // revert would lose. mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo((workingCopy / "pipe").c_str(), 0600), 0);

    VMListDemoView window(fixture.store(), fixture.delegate());
    window.resize(640, 480);
    window.show();
    QSignalSpy finished(&window, &VMListDemoView::snapshotCommandFinished);
    // The path through the menus is the submenu of snapshots, the submenu of the one snapshot, and
    // the revert item in it.
    ASSERT_TRUE(
        pickFromRowSubmenus(window, vm.id, {"vmMenu.snapshots", "vmMenu.snapshot", "vmMenu.revertSnapshot"}))
        << "the menu did not offer the revert";
    QMessageBox* confirmation = window.openAlert();
    ASSERT_NE(confirmation, nullptr);
    ASSERT_EQ(confirmation->objectName(), "vmList.revertSnapshotConfirmation");
    auto* revert = button(confirmation, QMessageBox::DestructiveRole);
    ASSERT_NE(revert, nullptr);
    QTest::mousePress(revert, Qt::LeftButton, {}, revert->rect().center());
    QTest::mouseRelease(revert, Qt::LeftButton, {}, revert->rect().center());
    ASSERT_TRUE(finished.wait(60000));

    // The confirmation has been answered, so the alert found now is a second one, opened by the
    // result of the command.
    QMessageBox* alert = window.openAlert();
    ASSERT_NE(alert, nullptr) << "the revert said nothing";
    EXPECT_EQ(alert->objectName(), "vmList.revertSnapshot.leftOutAlert");
    EXPECT_EQ(window.findChild<QMessageBox*>("vmList.revertSnapshot.leftOutAlert"), alert);
    const QString sentence = alert->informativeText();
    // The sentence is handed back as its own expected text, so this line settles the title; the
    // sentence's wording is checked in the two steps after it, the file's name and then the
    // closing part.
    EXPECT_TRUE(testing::showsTitleAndMessage(alert, "Revert Drops Some of the Guest's Files", sentence));
    EXPECT_TRUE(sentence.contains("'pipe'")) << sentence.toStdString();
    EXPECT_TRUE(sentence.endsWith(
        " Reverting to snapshot '<b>First' drops them: the next start brings the guest's files to the "
        "snapshot's."))
        << sentence.toStdString();
    // The type is read from the file's status without opening it. Opening a FIFO to read would
    // block until something opened it for writing.
    EXPECT_EQ(fs::status(workingCopy / "pipe").type(), fs::file_type::fifo)
        << "the revert dropped it at once";

    ASSERT_EQ(alert->buttons().size(), 1);
    QAbstractButton* ok = alert->buttons().front();
    EXPECT_EQ(ok->text(), "OK");
    QTest::mousePress(ok, Qt::LeftButton, {}, ok->rect().center());
    QTest::mouseRelease(ok, Qt::LeftButton, {}, ok->rect().center());
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return window.openAlert() == nullptr; }, 30s));
}

TEST(VMListDemoView, AFailedSnapshotCommandIsShownWithTheFrameworksSentence) {
    struct Case {
        QString subcommand;
        QString title;
    };
    const Case cases[] = {{"revert", "Unable to Revert Snapshot"}, {"delete", "Unable to Delete Snapshot"}};
    // No snapshot is made in this fixture, so "Gone" does not exist. The question still appears,
    // as the name is looked up only when the command runs, and the failure comes after the
    // confirmation.
    for (const auto& c : cases) {
        LibraryFixture fixture;
        const auto vm = fixture.addVM("Alpha");
        VMListDemoView window(fixture.store(), fixture.delegate());
        QSignalSpy finished(&window, &VMListDemoView::snapshotCommandFinished);
        if (c.subcommand == "revert")
            window.actionsFor(vm).requestRevertSnapshot("Gone");
        else
            window.actionsFor(vm).requestDeleteSnapshot("Gone");
        button(window.openAlert(), QMessageBox::DestructiveRole)->click();
        ASSERT_TRUE(finished.wait(30000));
        // This alert replaced the confirmation that was just answered; telling them apart by the
        // title keeps a confirmation left open from passing as the failure.
        QMessageBox* alert = window.openAlert();
        ASSERT_NE(alert, nullptr) << c.title.toStdString();
        EXPECT_EQ(alert->text(), c.title);
        EXPECT_EQ(alert->informativeText(), QStringLiteral("Snapshot 'Gone' does not exist for 'Alpha'."));
        ASSERT_EQ(alert->buttons().size(), 1);
        EXPECT_EQ(alert->buttons().front()->text(), QStringLiteral("OK"));
        // The only button reads "OK" but has the reject role, so looking it up with button() needs
        // RejectRole.
        EXPECT_EQ(alert->buttonRole(alert->buttons().front()), QMessageBox::RejectRole);
    }
}

TEST(VMListDemoView, RenamesInPlaceAndShowsARefusal) {
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.show();
    window.actionsFor(vm).requestRename();
    // The view is fetched again after each step instead of being kept, since the list may give a
    // row another view when the store changes.
    VMRowView* row = window.rowView(vm.id);
    ASSERT_TRUE(row->isRenaming());
    auto* field = row->findChild<QLineEdit*>("vmRow.nameField");
    field->setText(QStringLiteral("a/b"));
    // Return commits the edit. The refusal is expected at once, without a round of events in
    // between.
    QTest::keyClick(field, Qt::Key_Return);
    QMessageBox* alert = window.openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Unable to Rename"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("VM name cannot contain /, :, or \\ characters."));
    // A refused name ends the editing and leaves the old name in place; the person starts the
    // rename again from the menu.
    EXPECT_FALSE(window.rowView(vm.id)->isRenaming());
    EXPECT_EQ(fixture.store().vm(vm.id)->name, QStringLiteral("Alpha"));
    // Dismissed before the second attempt, so that the check for no alert further down speaks of
    // that attempt alone.
    alert->buttons().front()->click();

    window.actionsFor(vm).requestRename();
    row = window.rowView(vm.id);
    field = row->findChild<QLineEdit*>("vmRow.nameField");
    // The spaces at both ends are cut off: " Beta " is stored and shown as "Beta".
    field->setText(QStringLiteral(" Beta "));
    QTest::keyClick(field, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.openAlert(), nullptr);
    EXPECT_EQ(fixture.store().vm(vm.id)->name, QStringLiteral("Beta"));
    EXPECT_EQ(shownNames(window), QStringList{"Beta"});
    EXPECT_FALSE(window.rowView(vm.id)->isRenaming());
}

TEST(VMListDemoView, ADropAddsItsLocalBundlesInOneGo) {
    LibraryFixture fixture;
    VMListDemoView window(fixture.store(), fixture.delegate());
    // Counts how often the list is announced as changed. Adding the three bundles one at a time
    // would give 3; the drop must give 1.
    QSignalSpy changed(&fixture.store(), &App2VMStore::vmsChanged);
    QList<QUrl> urls;
    for (const char* name : {"One.PelkoVM", "Two.PelkoVM", "Three.PelkoVM"})
        urls << QUrl::fromLocalFile(testing::text(fixture.shell().folder().makeBundle(name)));
    QMimeData bundles;
    // The fourth URL is a local folder that is no bundle. It is left out without spoiling the
    // drop, which still returns true and adds the other three.
    bundles.setUrls(urls << QUrl::fromLocalFile(fixture.home().path()));
    EXPECT_TRUE(window.handleDrop(&bundles));
    testing::waitForReads(fixture.store());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(shownNames(window), (QStringList{"One", "Three", "Two"}));

    QMimeData remote;
    remote.setUrls({QUrl("https://example.com/Four.PelkoVM"), QUrl("smb://server/Five.PelkoVM")});
    // The names end like bundles, but neither URL is a local file, so the drop is turned down as a
    // whole.
    EXPECT_FALSE(window.handleDrop(&remote));
    QMimeData text;
    text.setText("/tmp/Six.PelkoVM");
    // A path given as plain text is not a dropped file, even though it reads like one.
    EXPECT_FALSE(window.handleDrop(&text));
    // Had one of the refused drops started an addition, it would arrive during this wait and make
    // the count 4 or more.
    testing::waitForReads(fixture.store());
    EXPECT_EQ(fixture.store().vms().size(), 3u);
}

TEST(VMListDemoView, TheStartFailureIsShownUntilDismissed) {
    LibraryFixture fixture;
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.show();
    auto* overlay = window.findChild<StartErrorOverlay*>("vmStartError");
    // The overlay exists from the start and is only hidden, so it can be looked up once and kept
    // for the whole test.
    EXPECT_FALSE(overlay->isVisible());
    // The failure is set on the store and not on the window. The overlay follows it directly, with
    // no turn of the event loop between this line and the check.
    fixture.store().setLastStartError(QStringLiteral("Virtualization is not supported on this computer."));
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(window.findChild<QLabel*>("vmStartError.message")->text(),
              QStringLiteral("Virtualization is not supported on this computer."));
    window.findChild<QPushButton*>("vmStartError.dismissButton")->click();
    // Dismissing clears the store's value as well. Were only the overlay hidden, the store would
    // go on reporting a failure the person has already put away.
    EXPECT_FALSE(fixture.store().lastStartError());
    EXPECT_FALSE(overlay->isVisible());
    // Dismissing one failure must not silence the next.
    fixture.store().setLastStartError(QStringLiteral("Later"));
    EXPECT_TRUE(overlay->isVisible());
}

TEST(VMListDemoView, SheetsOpenThroughThePresenterAndClearTheirFieldWhenClosed) {
    // Opens nothing: it records which sheet was asked for together with the callback that reports
    // its closing. The test closes a sheet by calling that callback.
    struct Presenter : SheetPresenter {
        std::vector<std::pair<Sheet, std::function<void()>>> shown;
        void present(Sheet sheet, QWidget*, const std::optional<App2VM>&,
                     std::function<void()> closed) override {
            shown.emplace_back(sheet, std::move(closed));
        }
    };
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.actionsFor(vm).requestEdit();  // no presenter: nothing opens
    Presenter presenter;
    window.setSheetPresenter(&presenter);
    window.findChild<QPushButton*>("vmList.createButton")->click();
    window.focusedValues().showCreateSheet();  // already open: the same sheet
    window.actionsFor(vm).requestEdit();
    window.actionsFor(vm).requestEdit();
    // Five requests give two sheets. The first edit came before there was a presenter, and the
    // second create and the last edit came while theirs was open. The first edit must also leave
    // nothing pending, or the edits after it would be taken for repeats.
    ASSERT_EQ(presenter.shown.size(), 2u);
    EXPECT_EQ(presenter.shown[0].first, SheetPresenter::Sheet::create);
    EXPECT_EQ(presenter.shown[1].first, SheetPresenter::Sheet::edit);
    // Each callback clears the window's record of its own sheet. After both, the same two requests
    // open sheets again, which brings the count from 2 to 4.
    presenter.shown[0].second();
    presenter.shown[1].second();
    window.focusedValues().showCreateSheet();
    window.actionsFor(vm).requestEdit();
    EXPECT_EQ(presenter.shown.size(), 4u);
}

// The edit sheet saves a new "icon.png" while it is open; once it closes, the row draws the new
// picture by itself, without anything else (a resize, a scroll) repainting it.
TEST(VMListDemoView, ARowShowsTheBundlesNewPictureOnceASheetCloses) {
    // Keeps only the callback of the latest sheet, which is enough here as one is opened; an empty
    // one means that no sheet was presented.
    struct Presenter : SheetPresenter {
        std::function<void()> closed;
        void present(Sheet, QWidget*, const std::optional<App2VM>&, std::function<void()> done) override {
            closed = std::move(done);
        }
    };
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    const QString file = vm.bundlePath + "/icon.png";
    // Writes a picture of a single colour over the bundle's icon, so one pixel tells which file is
    // being shown.
    const auto save = [&](Qt::GlobalColor color) {
        QImage picture(128, 128, QImage::Format_ARGB32);
        picture.fill(color);
        ASSERT_TRUE(picture.save(file));
    };
    // Asks the shared cache for the row's icon and returns its middle pixel. While the cache has
    // no picture yet the colour is an invalid QColor, which equals neither red nor green, so it
    // can be polled.
    const auto centre = [&] {
        const QPixmap shown = VMIconCache::shared().icon(vm.bundlePath, 1);
        return shown.isNull() ? QColor() : shown.toImage().pixelColor(shown.width() / 2, shown.height() / 2);
    };
    save(Qt::red);
    VMListDemoView window(fixture.store(), fixture.delegate());
    Presenter presenter;
    window.setSheetPresenter(&presenter);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The old picture has to be decoded before the new one is saved; otherwise the row might read
    // the green file first and the test would prove nothing about redrawing.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return centre() == QColor(Qt::red); }, 30s));

    window.actionsFor(vm).requestEdit();
    ASSERT_TRUE(presenter.closed);
    save(Qt::green);
    // Connected after the red picture was decoded, so it hears only the green one. centre() must
    // not be called between here and the end of the wait: its lookup could ask for the new file
    // itself and make an undrawn row pass.
    QSignalSpy decoded(&VMIconCache::shared(), &VMIconCache::decoded);
    presenter.closed();
    // Only a drawing of the row asks for the new file, so its decoding says the row was drawn.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !decoded.isEmpty(); }, 30s))
        << "the row was not drawn again";
    // The first argument of the first signal is the bundle's path, which ties the decoding to this
    // VM.
    EXPECT_EQ(decoded.front().front().toString(), vm.bundlePath);
    EXPECT_EQ(centre(), QColor(Qt::green));
}

// What a person reads in one place of the library, opened as a person opens it, with a VM "Work"
// and a VM "Fresh" that is not installed in the list.
struct ShownPlace {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores only, as GoogleTest requires.
    const char* name;
    // Opens the place and returns the texts visible in it. It runs after the window is on screen,
    // and it reports a failure itself when the place does not open.
    std::function<QStringList(VMListDemoView&, const App2VM& work, const App2VM& fresh)> texts;
};

// GoogleTest finds this by its name and prints the place's name in messages; without it a failing
// parameter would be shown as raw bytes.
void PrintTo(const ShownPlace& place, std::ostream* out) {
    *out << place.name;
}

// A place that did not open fails its row.
QStringList missing(const std::string& what) {
    // ADD_FAILURE records the failure and goes on, so it works in a function with a return value,
    // where the ASSERT macros do not compile.
    ADD_FAILURE() << what;
    return {};
}

// Stands in for the part that opens other windows: it answers that each one can be opened and then
// does nothing, so the menu bar can be built without further windows.
class NoScenes : public SceneOpener {
public:
    bool canOpenWindow(const QString&) const override { return true; }
    void openWindow(const QString&) override {}
};

// Reads the alert straight after the request that opened it, so it relies on the window opening
// its alert before the request returns.
QStringList alertTexts(VMListDemoView& window) {
    QMessageBox* alert = window.openAlert();
    if (!alert)
        return missing("no alert");
    return platform::testing::visibleTexts(*alert);
}

// Holds no state of its own; it ties the parameter type to the suite that is filled in below.
class ShownWordsTest : public ::testing::TestWithParam<ShownPlace> {};

TEST_P(ShownWordsTest, EveryTextUsesTheWordsOfThisDesktop) {
    LibraryFixture fixture;
    const App2VM work = fixture.addVM("Work");
    const App2VM fresh = fixture.addVM("Fresh", false);
    VMListDemoView window(fixture.store(), fixture.delegate());
    CheckForUpdatesViewModel noUpdater(nullptr);
    NoScenes scenes;
    // Fills the window's own menu bar, which must be done before the texts are read, as the first
    // place covers the menus too.
    DemoAppCommands commands(fixture.store(), noUpdater, scenes);
    commands.install(window.menuBar());
    window.resize(640, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The VMs are looked up again so that the place gets the store's current values and not the
    // copies returned when they were added.
    EXPECT_TRUE(platform::testing::usesThisDesktopsWords(
        GetParam().texts(window, *fixture.store().vm(work.id), *fixture.store().vm(fresh.id))));
}

INSTANTIATE_TEST_SUITE_P(
    Places, ShownWordsTest,
    ::testing::Values(
        // The window with its rows, their menus and tooltips, and the menu bar.
        ShownPlace{"Window", [](VMListDemoView& window, const App2VM&,
                                const App2VM&) { return platform::testing::visibleTexts(window); }},
        ShownPlace{"DeleteConfirmation",
                   [](VMListDemoView& window, const App2VM& work, const App2VM&) {
                       window.actionsFor(work).requestDelete();
                       return alertTexts(window);
                   }},
        ShownPlace{"TerminateConfirmation",
                   [](VMListDemoView& window, const App2VM& work, const App2VM&) {
                       // Asks the window for the question directly. "Work" has no running session
                       // here, and the text can be read without starting one.
                       window.requestTerminateConfirmation(work);
                       return alertTexts(window);
                   }},
        // The play button pressed on a host that cannot run VMs.
        ShownPlace{
            "StartFailure",
            [](VMListDemoView& window, const App2VM& work, const App2VM&) {
                // Holds until this lambda returns, so the press and the wait for the failure both
                // happen while it is set, and the places run afterwards see the old environment.
                pelko::testing::ScopedEnvironment unsupported("PELKOVM_SIMULATE_UNSUPPORTED_HOST", "1");
                auto* play = window.rowView(work.id)->findChild<QToolButton*>("vmRow.playButton");
                if (!play)
                    return missing("no play button");
                QTest::mousePress(play, Qt::LeftButton, {}, play->rect().center());
                QTest::mouseRelease(play, Qt::LeftButton, {}, play->rect().center());
                auto* overlay = window.findChild<StartErrorOverlay*>("vmStartError");
                // The failure may arrive on a later turn of the main loop, so the overlay is
                // waited for before its texts are read.
                if (!overlay || !pelko::testing::runMainLoopUntil([&] { return overlay->isVisible(); }))
                    return missing("no start failure");
                return platform::testing::visibleTexts(*overlay);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock names any process the bundle's maker chose, here an unrelated one of this user, and the
// bundle's helper copy leads to that process's program: the library neither takes it as the VM's
// helper nor signals it, also when Terminate is asked for through the row's menu and its grace
// for the helper has passed.
TEST(VMListDemoView, TerminateNeverSignalsAProcessTheLockNamesThatDoesNotRunTheVM) {
    LibraryFixture fixture;
    QProcess unrelated;
    // Runs for 60 seconds, far longer than the waits below need, so finding it ended early means
    // that something stopped it.
    unrelated.start("sleep", {"60"});
    ASSERT_TRUE(unrelated.waitForStarted());
    const std::string pid = std::to_string(unrelated.processId());
    // The lock has to be in the bundle before the store is made, because the store forms its view
    // of the VM from what it finds there.
    fixture.shell().storeBundleLockedBy(unrelated.processId(),
                                        QStandardPaths::findExecutable("sleep").toStdString());
    const auto store = fixture.shell().makeStore();
    ASSERT_EQ(store->vms().size(), 1u);
    const QUuid id = store->vms()[0].id;
    // The rows take what their sessions reported on a later turn of the main loop.
    testing::settle();

    VMListDemoView window(*store, fixture.delegate());
    window.resize(640, 480);
    window.show();
    // Where the menu offers Terminate, it is picked and confirmed.
    QMessageBox* alert = pickFromRowMenu(window, id, "vmMenu.terminate") ? window.openAlert() : nullptr;
    // The menu may withhold Terminate for such a VM or offer it. Both are accepted: without an
    // alert the test goes straight to the wait, and with one it confirms, which is the stronger
    // trial.
    if (alert) {
        auto* answer = button(alert, QMessageBox::DestructiveRole);
        ASSERT_NE(answer, nullptr);
        QTest::mousePress(answer, Qt::LeftButton, {}, answer->rect().center());
        QTest::mouseRelease(answer, Qt::LeftButton, {}, answer->rect().center());
    }

    // Past the grace after which a session signals a helper that is still there.
    pelko::testing::runMainLoopUntil([&] { return unrelated.state() == QProcess::NotRunning; }, 4s);
    // The result of the wait is not used, since running out the 4 seconds is the good outcome. A
    // signalled process would end it early, because QProcess learns of the exit while the main
    // loop runs, and would then fail here.
    EXPECT_EQ(unrelated.state(), QProcess::Running) << "the unrelated process was signalled";
    // The row still reports the process the lock names: for a process id of 4242 it reads "Running
    // (managed by app, PID 4242)".
    EXPECT_EQ(store->vm(id)->status.toStdString(),
              "Running (managed by app, PID " + pid + ")");
    // Ends the process and waits for it, so that it does not outlive the test and QProcess is not
    // destroyed while its program still runs.
    unrelated.kill();
    unrelated.waitForFinished();
}

}  // namespace
}  // namespace pelko::app
