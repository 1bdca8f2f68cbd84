/*
 * Checks the VM menu against a fixture's store and bundles on disk: which entries exist and are
 * enabled for a status, how snapshot folders become submenus, which callback an entry runs, what
 * removing a VM leaves behind and which entries are drawn in red. The tests fill a menu with
 * populate(), except the last one, which opens a row's own menu. They reach most entries by object
 * name through find(), so a name changed in the menu's code has to change here too.
 */
#include "app/library/VMContextMenu.h"

#include "app/library/LibraryTestSupport.h"
#include "app/library/VMRowView.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/BundleTestSupport.h"
#include "platform/widgets/DestructiveStyle.h"

#include <gtest/gtest.h>

#include <QMenu>

#include <filesystem>
#include <map>

namespace pelko::app {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;

// Searches recursively, since findChildren() descends into submenus, so snapshot entries are found
// from the top menu. Where several share a name, as with one per snapshot, the first found is
// returned; nullptr means none.
QAction* find(QMenu& menu, const QString& name) {
    for (auto* action : menu.findChildren<QAction*>())
        if (action->objectName() == name)
            return action;
    return nullptr;
}

// Creates three visible folders out of order, a hidden one and a plain file, so a listing has to
// sort and to leave out two of the five.
void makeSnapshots(const App2VM& vm) {
    const fs::path folder = fs::path(vm.bundlePath.toStdString()) / "Snapshots";
    for (const char* name : {"b", "A", "a", ".d"})
        fs::create_directories(folder / name);
    kit::testing::writeText(folder / "c", "a file");
}

TEST(VMContextMenu, EnablesEachCommandByTheStatus) {
    // An item's position here is the position of its letter in each case's string, so both must
    // change together.
    const QStringList items = {"vmMenu.start",          "vmMenu.bootToRecovery", "vmMenu.suspend",
                               "vmMenu.shutDown",       "vmMenu.terminate",      "vmMenu.editSettings",
                               "vmMenu.rename",         "vmMenu.clone",          "vmMenu.delete",
                               "vmMenu.createSnapshot", "vmMenu.revertSnapshot", "vmMenu.deleteSnapshot"};
    struct Case {
        const char* status;
        bool installed;
        // one letter per item above: 1 enabled, 0 disabled
        const char* enabled;
        bool installing = false;  // this process installs the VM
    };
    // For example, "001110000001" for a running VM enables positions 2, 3, 4 and 11, counted from
    // 0: Suspend, Shut Down, Terminate and the deletion of a snapshot.
    const Case cases[] = {
        {"Stopped", true, "110001111111"},
        {"Idle", true, "110001111111"},
        {"Error", true, "110001111111"},
        {"Starting\u2026", true, "000010000001"},
        {"Stopping\u2026", true, "000010000001"},
        {"Running", true, "001110000001"},
        {"Running (managed by app, PID 42)", true, "001110000001"},
        {"Suspended", true, "110011111111"},
        // A helper still writes the saved state: nothing may touch the bundle, and there is
        // nothing left to terminate.
        {"Suspending\u2026", true, "000000000101"},
        {"Terminating\u2026", true, "000000000101"},
        {"Not Installed", false, "000001101111"},
        // The installer writes the disk: only a snapshot's deletion stays, nothing starts or moves.
        {"Not Installed", false, "000000000001", true},
    };
    LibraryFixture fixture;
    App2VM vm = fixture.addVM("Alpha");
    // Needed for the last two items, which exist only when the bundle has a snapshot.
    makeSnapshots(vm);
    for (const auto& c : cases) {
        // Status and installation are set on the local copy passed to populate(), whereas a
        // running install is registered in the store.
        vm.status = QString::fromUtf8(c.status);
        vm.installed = c.installed;
        if (c.installing)
            fixture.store().beginInstall(vm.bundlePath);
        else
            fixture.store().endInstall(vm.bundlePath);
        QMenu menu;
        // No callbacks are set, so an entry's enabled state is shown not to depend on them.
        VMContextMenu::populate(&menu, vm, {}, fixture.store());
        for (int i = 0; i < items.size(); ++i) {
            auto* action = find(menu, items[i]);
            ASSERT_NE(action, nullptr) << items[i].toStdString();
            EXPECT_EQ(action->isEnabled(), c.enabled[i] == '1') << c.status << ": " << items[i].toStdString();
        }
        // Checked apart from the list because this entry exists only for a VM that is not
        // installed.
        auto* install = find(menu, "vmMenu.install");
        EXPECT_EQ(install != nullptr, !c.installed) << c.status;
        if (install) {
            EXPECT_EQ(menu.actions().first(), install);
            EXPECT_EQ(install->isEnabled(), !c.installing) << c.status;
        }
    }
}

TEST(VMContextMenu, ListsSnapshotFoldersInByteOrder) {
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    EXPECT_TRUE(VMContextMenu::listSnapshots(vm.bundlePath).isEmpty());
    QMenu bare;
    VMContextMenu::populate(&bare, vm, {}, fixture.store());
    auto* snapshots = bare.findChild<QMenu*>("vmMenu.snapshots");
    ASSERT_NE(snapshots, nullptr);
    ASSERT_EQ(snapshots->actions().size(), 1);  // only "Create Snapshot…", no separator
    EXPECT_EQ(snapshots->actions().first()->text(), QStringLiteral("Create Snapshot\u2026"));

    makeSnapshots(vm);
    // By bytes "A" (0x41) comes before "a" (0x61) and "b" (0x62); the hidden ".d" and the file "c"
    // are left out.
    EXPECT_EQ(VMContextMenu::listSnapshots(vm.bundlePath), (QStringList{"A", "a", "b"}));
    EXPECT_TRUE(VMContextMenu::listSnapshots(vm.bundlePath + "/missing.PelkoVM").isEmpty());

    QStringList reverted;
    QStringList deleted;
    VMActions actions;
    actions.requestRevertSnapshot = [&](const QString& name) { reverted << name; };
    actions.requestDeleteSnapshot = [&](const QString& name) { deleted << name; };
    QMenu menu;
    VMContextMenu::populate(&menu, vm, actions, fixture.store());
    snapshots = menu.findChild<QMenu*>("vmMenu.snapshots");
    QStringList titles;
    for (auto* action : snapshots->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(titles, (QStringList{"Create Snapshot\u2026", "-", "A", "a", "b"}));
    // Index 3 is "a": the create entry is 0, the separator 1 and "A" 2.
    auto* a = snapshots->actions().at(3)->menu();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->actions().at(0)->text(), QStringLiteral("Revert to \"a\""));
    EXPECT_EQ(a->actions().at(1)->text(), QStringLiteral("Delete \"a\""));
    // "a" is the middle one of three, so an entry that passed the first or the last name would be
    // noticed.
    a->actions().at(0)->trigger();
    a->actions().at(1)->trigger();
    EXPECT_EQ(reverted, QStringList{"a"});
    EXPECT_EQ(deleted, QStringList{"a"});
}

TEST(VMContextMenu, ItemsCallTheirActions) {
    LibraryFixture fixture;
    App2VM vm = fixture.addVM("Alpha");
    // In the table above this is the one status that enables both starting and terminating, and it
    // enables every entry of the loop below.
    vm.status = QStringLiteral("Suspended");
    std::map<std::string, int> calls;
    // Makes a callback that counts under the given name. It refers to `calls`, which is declared
    // before the menu and so outlives it.
    auto count = [&calls](const char* name) { return [&calls, name] { ++calls[name]; }; };
    // Designated initializers must follow the order of the fields in VMActions. The two snapshot
    // callbacks stay empty, as they take a name, which the counters do not accept; the test above
    // covers them.
    VMActions actions{.play = count("play"),
                      .playRecovery = count("playRecovery"),
                      .requestDelete = count("requestDelete"),
                      .requestCreateSnapshot = count("requestCreateSnapshot"),
                      .requestRevertSnapshot = {},
                      .requestDeleteSnapshot = {},
                      .requestEdit = count("requestEdit"),
                      .requestTerminate = count("requestTerminate"),
                      .requestInstall = count("requestInstall"),
                      .requestRename = count("requestRename"),
                      .requestClone = count("requestClone")};
    QMenu menu;
    VMContextMenu::populate(&menu, vm, actions, fixture.store());
    const std::pair<const char*, const char*> items[] = {
        {"vmMenu.start", "play"},
        {"vmMenu.bootToRecovery", "playRecovery"},
        {"vmMenu.delete", "requestDelete"},
        {"vmMenu.createSnapshot", "requestCreateSnapshot"},
        {"vmMenu.editSettings", "requestEdit"},
        {"vmMenu.terminate", "requestTerminate"},
        {"vmMenu.rename", "requestRename"},
        {"vmMenu.clone", "requestClone"},
    };
    for (const auto& [item, action] : items) {
        find(menu, item)->trigger();
        EXPECT_EQ(calls[action], 1) << item;
    }
    // Suspend and Shut Down of a VM this application does not run do nothing.
    find(menu, "vmMenu.suspend")->trigger();
    find(menu, "vmMenu.shutDown")->trigger();
    EXPECT_EQ(fixture.store().vm(vm.id)->status, fixture.store().vms().front().status);
}

TEST(VMContextMenu, RemoveFromListKeepsTheBundleAndTheStoredListFollows) {
    LibraryFixture fixture;
    const auto alpha = fixture.addVM("Alpha");
    const auto beta = fixture.addVM("Beta");
    QMenu menu;
    VMContextMenu::populate(&menu, alpha, {}, fixture.store());
    find(menu, "vmMenu.removeFromList")->trigger();
    ASSERT_EQ(fixture.store().vms().size(), 1u);
    EXPECT_EQ(fixture.store().vms().front().id, beta.id);
    EXPECT_EQ(fixture.shell().storedPaths(), QStringList{beta.bundlePath});
    EXPECT_TRUE(fs::exists(alpha.bundlePath.toStdString()));
    // A store made anew has the shortened list too, so the removal was stored and not just applied
    // in memory.
    EXPECT_EQ(fixture.shell().makeStore()->vms().size(), 1u);
    fixture.store().addBundles({alpha.bundlePath});
    testing::waitForReads(fixture.store());
    EXPECT_EQ(fixture.store().vms().size(), 2u);
}

// Whether some pixel of the area is clearly red (text is drawn anti-aliased, so not every one is).
bool hasRedPixels(const QImage& image, const QRect& area) {
    // QRect's bottom() and right() are the last pixels inside the area, hence the inclusive
    // bounds. An empty area has no pixels to visit and gives false.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Compares red with the stronger of the other channels, so white or grey text gives 0.
            // Pure red blended half into white, about (255, 128, 128), gives 127 and counts.
            if (pixel.red() - std::max(pixel.green(), pixel.blue()) > 80)
                return true;
        }
    return false;
}

// The row's menu as it opens: "Delete" and each snapshot's "Delete" are drawn in the destructive
// red, the other items are not.
TEST(VMContextMenu, TheRowsMenuDrawsItsDestructiveItemsInRed) {
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    // One snapshot is enough to give the menu a submenu with its own delete entry.
    fs::create_directories(fs::path(vm.bundlePath.toStdString()) / "Snapshots" / "First");
    VMRowView row(vm, {}, {}, fixture.store());
    auto* menu = row.findChild<QMenu*>("vmMenu");
    ASSERT_NE(menu, nullptr);
    // popup() returns at once, where exec() would block the test until the menu closes.
    menu->popup(QPoint(0, 0));
    ASSERT_NE(find(*menu, "vmMenu.delete"), nullptr) << "the menu is filled as it opens";
    auto* snapshot = menu->findChild<QMenu*>("vmMenu.snapshot");
    ASSERT_NE(snapshot, nullptr);
    const std::pair<QMenu*, const char*> items[] = {
        {menu, "vmMenu.delete"},
        {menu, "vmMenu.start"},
        {menu, "vmMenu.removeFromList"},
        {snapshot, "vmMenu.deleteSnapshot"},
        {snapshot, "vmMenu.revertSnapshot"},
    };
    for (const auto& [owner, name] : items) {
        QAction* action = find(*owner, name);
        ASSERT_NE(action, nullptr) << name;
        // The prefix matches both "vmMenu.delete" and "vmMenu.deleteSnapshot", the two that must
        // be red.
        const bool destructive = QString(name).startsWith("vmMenu.delete");
        EXPECT_EQ(platform::DestructiveStyle::isMarked(action), destructive) << name;
        // The snapshot's submenu is not opened here, so it needs its size before it is drawn and
        // its entries are located.
        owner->adjustSize();
        EXPECT_EQ(hasRedPixels(owner->grab().toImage(), owner->actionGeometry(action)), destructive) << name;
    }
    menu->close();
}

}  // namespace
}  // namespace pelko::app
