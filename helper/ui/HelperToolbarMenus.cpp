// The "VM Menu" and the Folders menu: both derived entirely from the toolbar's state, rebuilt
// before every opening and after every change they show, never while they are open.
#include "helper/ui/HelperToolbar.h"

#include "helper/ui/SharedFolderMenuRow.h"
#include "helper/ui/ToolbarCustomizeDialog.h"
#include "platform/desktop/Workspace.h"

#include <QAction>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QWidgetAction>

#include <array>
#include <utility>

namespace pelko::helper {

namespace {

// Title and mode value of each choice. The titles hold arrows outside Latin-1, so they must be
// read as UTF-8; the values are plain ASCII and are compared with the kept mode and sent to the
// delegate as they stand.
const std::array<std::pair<const char*, const char*>, 4> clipboardChoices{{
    {"Off", "disabled"},
    {"Host \u2192 Guest", "hostToGuest"},
    {"Guest \u2192 Host", "guestToHost"},
    {"Bidirectional", "bidirectional"},
}};

// Takes what follows the last slash of the path: "/Volumes/Data/Docs" shared read-only gives "Docs
// (R/O)". Two folders of the same name get the same title, which is why the rows also carry the
// full path.
QString folderTitle(const SharedFolderEntry& entry) {
    QString title = QFileInfo(QString::fromStdString(entry.path)).fileName();
    if (entry.readOnly)
        title += QStringLiteral(" (R/O)");
    return title;
}

}  // namespace

void HelperToolbar::rebuildCaptureCommandsMenu() {
    // Clearing the menu from inside one of its actions, or while it is shown, would pull items
    // from under the user: the rebuild waits for the next turn of the event loop and for the menu
    // to be closed, and every opening rebuilds first anyway.
    if (m_menuRebuildPending)
        return;
    // Many changes within one turn lead to a single fill. If the menu is open when the queued call
    // runs, the flag stays set and later requests return at once, until the fill at the next
    // opening clears it.
    m_menuRebuildPending = true;
    // With the toolbar as context object, Qt drops the queued call if the toolbar is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // An opening in the meantime has already filled the menu and cleared the flag; a
            // second fill would then be wasted.
            if (m_menuRebuildPending && !m_captureCommandsMenu->isVisible())
                fillCaptureCommandsMenu();
        },
        Qt::QueuedConnection);
}

// Builds the whole menu anew from the toolbar's fields. Every QAction taken from the menu before
// this call is gone after it.
void HelperToolbar::fillCaptureCommandsMenu() {
    m_menuRebuildPending = false;
    QMenu* menu = m_captureCommandsMenu;
    // QMenu::clear does not delete submenus, so without this loop each rebuild would leave three
    // more behind. Deletion is deferred because an action of such a submenu may still be
    // delivering its signal.
    for (QMenu* submenu : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        submenu->deleteLater();
    menu->clear();
    const auto add = [this](QMenu* into, const QString& title, std::function<void()> action) {
        QAction* item = into->addAction(title);
        // Connected to triggered, not toggled: the setChecked calls below emit toggled and so
        // never run a handler while the menu is filled.
        connect(item, &QAction::triggered, this, std::move(action));
        return item;
    };

    auto* clipboard = new QMenu(QStringLiteral("Clipboard"), menu);
    clipboard->setObjectName("vmMenuClipboard");
    for (const auto& [title, value] : clipboardChoices) {
        const QString mode = QLatin1String(value);
        QAction* choice =
            add(clipboard, QString::fromUtf8(title), [this, mode] { selectClipboardSyncMode(mode); });
        choice->setData(mode);
        choice->setCheckable(true);
        // The choices share no action group, so a click leaves the former one checked as well
        // until the rebuild asked for by selectClipboardSyncMode. A mode outside the table checks
        // none.
        choice->setChecked(m_clipboardSyncMode == mode);
    }
    menu->addMenu(clipboard);
    add(menu, QStringLiteral("Port Forwards\u2026"), [this] { portForwardsFromMenu(); });

    auto* folders = new QMenu(QStringLiteral("Shared Folders"), menu);
    folders->setObjectName("vmMenuSharedFolders");
    for (const auto& entry : m_sharedFolderEntries) {
        const QString path = QString::fromStdString(entry.path);
        // The path is captured by value, since the entries may be replaced while this menu still
        // stands.
        QAction* row = add(folders, folderTitle(entry), [this, path] { revealSharedFolder(path); });
        row->setData(path);
        row->setToolTip(path);
    }
    if (!m_sharedFolderEntries.empty())
        folders->addSeparator();
    add(folders, QStringLiteral("Edit Shared Folders\u2026"), [this] { editSharedFoldersFromMenu(); });
    // QMenu shows no tooltips of its actions unless told to; without this the full paths set above
    // would not appear.
    folders->setToolTipsVisible(true);
    menu->addMenu(folders);
    add(menu, QStringLiteral("Change VM Icon\u2026"), [this] { iconChooserFromMenu(); });
    menu->addSeparator();

    QAction* openURLs =
        add(menu, QStringLiteral("Open URLs Automatically"), [this] { toggleOpenURLsAutomatically(); });
    openURLs->setCheckable(true);
    openURLs->setChecked(m_openURLsAutomaticallyEnabled);
    QAction* captureAll =
        add(menu, QStringLiteral("Capture All Inputs"), [this] { toggleCaptureSystemKeysFromMenu(); });
    captureAll->setCheckable(true);
    captureAll->setChecked(m_captureSystemKeysEnabled);
    auto* shortcuts = new QMenu(QStringLiteral("Intercept Shortcuts"), menu);
    shortcuts->setObjectName("vmMenuInterceptShortcuts");
    // The keys as this platform's keyboard names them.
    const auto withKeys = [](const char* title, const char* keys) {
        // On Linux and Windows this gives "Hide Ctrl+H"; on macOS Qt names the same key with the
        // Command sign.
        return QStringLiteral("%1 %2").arg(
            QLatin1String(title), QKeySequence(QLatin1String(keys)).toString(QKeySequence::NativeText));
    };
    QAction* hide = add(shortcuts, withKeys("Hide", "Ctrl+H"), [this] { toggleCaptureHide(); });
    hide->setCheckable(true);
    hide->setChecked(m_captureHideEnabled);
    QAction* quit = add(shortcuts, withKeys("Quit", "Ctrl+Q"), [this] { toggleCaptureQuit(); });
    quit->setCheckable(true);
    quit->setChecked(m_captureQuitEnabled);
    menu->addMenu(shortcuts);
    menu->addSeparator();

    // One file gives "Receive 1 File", two give "Receive 2 Files". With none the entry is left out
    // and two separators stand side by side, which QMenu draws as one by default.
    if (m_queuedFileCount > 0)
        add(menu,
            QStringLiteral("Receive %1 %2")
                .arg(m_queuedFileCount)
                .arg(m_queuedFileCount == 1 ? "File" : "Files"),
            [this] { receiveQueuedFiles(); });
    menu->addSeparator();
    QAction* shutDown = add(menu, QStringLiteral("Shut Down"), [this] { shutDownVM(); });
    // Shut Down needs both conditions while Terminate needs just a running VM, so a guest whose
    // shut down is switched off can still be ended.
    shutDown->setEnabled(m_vmRunning && m_shutDownEnabled);
    QAction* terminate = add(menu, QStringLiteral("Terminate\u2026"), [this] { terminateVM(); });
    terminate->setEnabled(m_vmRunning);
    menu->addSeparator();
    add(menu, QStringLiteral("Customize Toolbar\u2026"), [this] { customizeToolbar(); });
}

// Unlike the VM menu this one is rebuilt at once when it is closed. While it is open the rebuild
// is posted a single time, and dropped if the menu is still open by then.
void HelperToolbar::rebuildSharedFoldersMenu() {
    if (m_sharedFoldersMenu->isVisible()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_sharedFoldersMenu->isVisible())
                    rebuildSharedFoldersMenu();
            },
            Qt::QueuedConnection);
        return;
    }
    QMenu* menu = m_sharedFoldersMenu;
    menu->clear();
    for (const auto& entry : m_sharedFolderEntries) {
        const QString path = QString::fromStdString(entry.path);
        auto* action = new QWidgetAction(menu);
        // Made without a parent: setDefaultWidget hands the row to the action, which deletes it
        // when the menu is cleared.
        auto* row = new SharedFolderMenuRow(folderTitle(entry), path);
        connect(row, &SharedFolderMenuRow::clicked, this, [this, menu, path] {
            // A widget inside the menu takes the click itself, so the menu has to be closed by
            // hand.
            menu->close();
            revealSharedFolder(path);
        });
        action->setDefaultWidget(row);
        action->setData(path);
        menu->addAction(action);
    }
    if (!m_sharedFolderEntries.empty())
        menu->addSeparator();
    QAction* edit = menu->addAction(QStringLiteral("Edit Shared Folders\u2026"));
    connect(edit, &QAction::triggered, this, [this] { showSharedFolderEditor(); });
}

// ---- Menu actions

void HelperToolbar::selectClipboardSyncMode(const QString& mode) {
    // The field comes first, because the button and the menu are drawn from it, and the delegate
    // comes last, so that it finds the toolbar already in the new state.
    m_clipboardSyncMode = mode;
    updateClipboardSyncButton();
    rebuildCaptureCommandsMenu();
    if (m_delegate)
        m_delegate->toolbarDidSelectClipboardSyncMode(*this, mode);
}

void HelperToolbar::portForwardsFromMenu() {
    if (isPortForwardPermissionPopoverShown())
        closePortForwardPermissionPopover();
    else
        showPortForwardPermissionPopover();
}

void HelperToolbar::editSharedFoldersFromMenu() {
    showSharedFolderEditor();
}

// The toolbar has no config writer for the chooser; the delegate answers with
// showIconChooserPopover, which takes one.
void HelperToolbar::iconChooserFromMenu() {
    if (m_delegate)
        m_delegate->toolbarDidRequestIconChooser(*this);
}

void HelperToolbar::toggleOpenURLsAutomatically() {
    m_openURLsAutomaticallyEnabled = !m_openURLsAutomaticallyEnabled;
    rebuildCaptureCommandsMenu();
    if (m_delegate)
        m_delegate->toolbarDidToggleOpenURLsAutomatically(*this, m_openURLsAutomaticallyEnabled);
}

void HelperToolbar::toggleCaptureSystemKeysFromMenu() {
    m_captureSystemKeysEnabled = !m_captureSystemKeysEnabled;
    updateCaptureKeysButton();
    if (m_delegate)
        m_delegate->toolbarDidToggleCaptureSystemKeys(*this, m_captureSystemKeysEnabled);
}

void HelperToolbar::toggleCaptureHide() {
    m_captureHideEnabled = !m_captureHideEnabled;
    rebuildCaptureCommandsMenu();
    if (m_delegate)
        m_delegate->toolbarDidToggleCaptureHide(*this, m_captureHideEnabled);
}

void HelperToolbar::toggleCaptureQuit() {
    m_captureQuitEnabled = !m_captureQuitEnabled;
    rebuildCaptureCommandsMenu();
    if (m_delegate)
        m_delegate->toolbarDidToggleCaptureQuit(*this, m_captureQuitEnabled);
}

void HelperToolbar::revealSharedFolder(const QString& path) {
    platform::Workspace::revealFolder(path);
}

void HelperToolbar::customizeToolbar() {
    auto* dialog = new ToolbarCustomizeDialog(m_itemIdentifiers, defaultItemIdentifiers(),
                                              allowedItemIdentifiers(), targetWindow());
    // The dialog is on the heap because open() returns at once; this attribute deletes it when it
    // closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &ToolbarCustomizeDialog::identifiersChosen, this,
            [this](const QStringList& identifiers) { setItemIdentifiers(identifiers); });
    dialog->open();
}

}  // namespace pelko::helper
