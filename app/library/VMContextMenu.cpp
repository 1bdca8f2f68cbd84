/*
 * Fills a VM's menu from scratch, using flags computed once from the VM and the store. populate()
 * adds the commands in order and leaves the snapshot part to populateSnapshots(), which reads the
 * names through listSnapshots(). Commands that need the window run callbacks copied out of
 * VMActions; the others reach the store, its session registry or the desktop directly. The enabled
 * states are not refreshed afterwards, so the menu has to be populated again to follow a change of
 * status.
 */
#include "app/library/VMContextMenu.h"

#include "app/library/VMStatusFlags.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "kit/bundle/VMController.h"
#include "platform/desktop/Workspace.h"
#include "platform/widgets/DestructiveStyle.h"

#include <QMenu>

namespace pelko::app {

namespace {

// Adds one entry and returns it so that the caller can mark it. The callback is stored in a
// connection whose context is the menu, so it goes away with the menu or the action.
QAction* addItem(QMenu* menu, const QString& text, const QString& objectName, bool enabled,
                 std::function<void()> perform) {
    auto* action = menu->addAction(text);
    action->setObjectName(objectName);
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, menu, [perform = std::move(perform)] {
        // An unset callback makes the entry do nothing; calling an empty std::function would throw
        // std::bad_function_call.
        if (perform)
            perform();
    });
    return action;
}

QString quoted(const QString& name) {
    return QLatin1Char('"') + name + QLatin1Char('"');
}

void populateSnapshots(QMenu* snapshots, const App2VM& vm, const VMActions& actions,
                       const VMStatusFlags& flags) {
    addItem(snapshots, QStringLiteral("Create Snapshot\u2026"), QStringLiteral("vmMenu.createSnapshot"),
            !flags.busy && !flags.installing, actions.requestCreateSnapshot);
    const QStringList names = VMContextMenu::listSnapshots(vm.bundlePath);
    // Without snapshots the submenu holds just the create entry, with no separator left under it.
    if (names.isEmpty())
        return;
    snapshots->addSeparator();
    for (const QString& name : names) {
        auto* submenu = new platform::DestructiveAwareMenu(name, snapshots);
        snapshots->addMenu(submenu);
        submenu->setObjectName(QStringLiteral("vmMenu.snapshot"));
        // Every snapshot's submenu has the same object name, so the action's data carries the
        // snapshot's name to tell them apart.
        submenu->menuAction()->setData(name);
        // The window's callback wants the name while addItem() takes a function without arguments,
        // so a wrapper binds it. The wrapper itself is never empty, which is why it has to check
        // for an unset callback on its own.
        addItem(submenu, QStringLiteral("Revert to ") + quoted(name), QStringLiteral("vmMenu.revertSnapshot"),
                !flags.writingState, [revert = actions.requestRevertSnapshot, name] {
                    if (revert)
                        revert(name);
                });
        platform::DestructiveStyle::mark(addItem(submenu, QStringLiteral("Delete ") + quoted(name),
                                                 QStringLiteral("vmMenu.deleteSnapshot"), true,
                                                 [remove = actions.requestDeleteSnapshot, name] {
                                                     if (remove)
                                                         remove(name);
                                                 }));
    }
}

}  // namespace

QStringList VMContextMenu::listSnapshots(const QString& bundlePath) {
    QStringList names;
    try {
        for (const auto& name :
             kit::VMController().snapshotListNames(standardizedBundlePath(bundlePath).toStdString()))
            names << QString::fromStdString(name);
    } catch (const std::exception&) {
        // A bundle or folder that cannot be read has no snapshots to offer.
    }
    return names;
}

void VMContextMenu::populate(QMenu* menu, const App2VM& vm, const VMActions& actions, App2VMStore& store) {
    menu->clear();
    const auto flags = VMStatusFlags::of(vm, store);
    // Added only while the VM is not installed, and then as the first entry.
    if (!flags.installed)
        addItem(menu, QStringLiteral("Install macOS\u2026"), QStringLiteral("vmMenu.install"),
                !flags.writingState, actions.requestInstall);
    const bool canStart = flags.installed && !flags.writingState;
    addItem(menu, QStringLiteral("Start"), QStringLiteral("vmMenu.start"), canStart, actions.play);
    addItem(menu, QStringLiteral("Boot to Recovery"), QStringLiteral("vmMenu.bootToRecovery"), canStart,
            actions.playRecovery);
    // The lambdas below keep pointers to the registry and the store, so both must outlive the
    // menu. The path is copied because `vm` is only a reference.
    App2VMSessionRegistry* registry = &store.registry();
    const QString bundlePath = vm.bundlePath;
    addItem(menu, QStringLiteral("Suspend"), QStringLiteral("vmMenu.suspend"), flags.running,
            [registry, bundlePath] {
                // Looked up at the click and not when the menu is filled: the session may have
                // ended in between, and without one the click does nothing.
                if (auto* session = registry->session(bundlePath))
                    session->suspendIfNeeded();
            });
    addItem(menu, QStringLiteral("Shut Down"), QStringLiteral("vmMenu.shutDown"), flags.running,
            [registry, bundlePath] {
                if (auto* session = registry->session(bundlePath))
                    session->requestShutDown();
            });
    addItem(menu, QStringLiteral("Terminate"), QStringLiteral("vmMenu.terminate"),
            flags.busy || flags.suspended, actions.requestTerminate);
    addItem(menu, QStringLiteral("Edit Settings\u2026"), QStringLiteral("vmMenu.editSettings"),
            !flags.writingState, actions.requestEdit);
    addItem(menu, QStringLiteral("Rename\u2026"), QStringLiteral("vmMenu.rename"), !flags.writingState,
            actions.requestRename);
    addItem(menu, QStringLiteral("Clone\u2026"), QStringLiteral("vmMenu.clone"),
            flags.installed && !flags.writingState, actions.requestClone);
    menu->addSeparator();
    auto* snapshots = new platform::DestructiveAwareMenu(QStringLiteral("Snapshots"), menu);
    menu->addMenu(snapshots);
    snapshots->setObjectName(QStringLiteral("vmMenu.snapshots"));
    populateSnapshots(snapshots, vm, actions, flags);
    menu->addSeparator();
    addItem(menu, QStringLiteral("Show in Files"), QStringLiteral("vmMenu.showInFiles"), true,
            [bundlePath] { platform::Workspace::revealItem(standardizedBundlePath(bundlePath)); });
    App2VMStore* storePointer = &store;
    // `vm` is captured by value, since the caller's object may be gone by the time of the click.
    addItem(menu, QStringLiteral("Remove from List"), QStringLiteral("vmMenu.removeFromList"), true,
            [storePointer, vm] { storePointer->removeFromList(vm); });
    platform::DestructiveStyle::mark(addItem(menu, QStringLiteral("Delete"), QStringLiteral("vmMenu.delete"),
                                             !flags.writingState, actions.requestDelete));
}

}  // namespace pelko::app
