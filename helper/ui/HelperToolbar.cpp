// The toolbar's items, their refreshes from the mirrored state, the setters the controller calls
// and the button actions.
#include "helper/ui/HelperToolbar.h"

#include "helper/ui/IconChooserContentViewController.h"
#include "helper/ui/PopoverManager.h"
#include "helper/ui/ToolbarSymbol.h"
#include "platform/settings/UserDefaults.h"
#include "platform/widgets/PointerLeft.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>

namespace pelko::helper {

namespace {

// Builds the toolbar's buttons from a table of specs and keeps them in line with state mirrored in
// members. Setters store a value, refresh the buttons it touches and, where needed, rebuild the
// menus or push the value on to an open popover; they work with no buttons present. Clicks go the
// other way: they check the guest tools' status where the feature needs it, then act on a popover
// or tell the delegate, which may be null. Because the values live in members and not in the
// buttons, setItemIdentifiers can throw the buttons away and build them again.
QString tools(const char* feature) {
    return QStringLiteral(
               "%1 requires PelkoTools.\n\nPelkoTools should start automatically. If it does not, "
               "open the PelkoTools volume and launch PelkoTools.app.")
        .arg(QLatin1String(feature));
}

// "Ports", "1 Port", "2 Ports".
QString countedLabel(int count, const QString& singular, const QString& plural) {
    // Zero and negative counts give the plural without a number.
    if (count < 1)
        return plural;
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? singular : plural);
}

// The fixed part of one button. The label, symbol and tooltip are only starting values that the
// refreshes may replace. A row with isMenu gets a menu; a row without it also needs an entry in
// makeItem's table of actions.
struct ItemSpec {
    QString identifier;
    bool isMenu;
    QString label;
    QString paletteLabel;
    QString toolTip;
    QString symbol;
    QString accessibility;
};

// Built on the first call and kept for the life of the process, so the pointers findSpec hands out
// stay valid. The two kinds of space have no row, since they are plain widgets and not buttons.
const std::vector<ItemSpec>& itemSpecs() {
    using ID = HelperToolbar::ItemID;
    static const std::vector<ItemSpec> specs{
        {ID::iconChooser, false, "Icon", "Change Icon", "Change VM icon", "photo", "Icon"},
        {ID::portForwards, false, "Ports", "Port Forwards", "Manage port forwards", "powerplug",
         "Port Forwards"},
        {ID::sharedFolders, true, "Folders", "Shared Folders", "Manage shared folders",
         "folder.badge.gearshape", "Shared Folders"},
        {ID::clipboardSync, false, "Clipboard", "Clipboard Sync", "Toggle clipboard sync", "clipboard",
         "Clipboard Sync"},
        {ID::captureKeys, false, "Capture Inputs", "Capture Inputs", "Toggle input capture",
         "cursorarrow.square.fill", "Capture Inputs"},
        {ID::captureCommands, true, "Menu", "VM Menu", "VM actions and settings", "ellipsis.circle",
         "VM Menu"},
        {ID::queuedFiles, false, "Files", "Queued Files", "Receive files from guest", "arrow.down.doc",
         "Receive Files"},
        {ID::shutDown, false, "Shut Down", "Shut Down", "Shut down the guest OS gracefully", "power",
         "Shut Down"},
        {ID::terminate, false, "Terminate", "Terminate", "Force terminate VM immediately", "xmark.circle",
         "Terminate"},
    };
    return specs;
}

// Returns null for an unknown identifier and for the spaces.
const ItemSpec* findSpec(const QString& identifier) {
    for (const auto& spec : itemSpecs())
        if (spec.identifier == identifier)
            return &spec;
    return nullptr;
}

// Every button gets this one size, so nothing in the bar moves when a refresh changes a symbol or
// a text.
constexpr QSize itemSize{36, 32};

}  // namespace

// The texts shown in place of the action when a button that needs the guest tools is clicked while
// they are not connected. They are built during static initialization, which works because tools()
// uses nothing but its argument.
const PelkoToolsInstallExplainer HelperToolbar::iconExplainer{QStringLiteral("PelkoTools Required"),
                                                              tools("Changing the VM icon")};
const PelkoToolsInstallExplainer HelperToolbar::clipboardExplainer{QStringLiteral("PelkoTools Required"),
                                                                   tools("Clipboard sync")};
const PelkoToolsInstallExplainer HelperToolbar::portForwardsExplainer{QStringLiteral("PelkoTools Required"),
                                                                      tools("Port forwarding")};

// Prepares an empty toolbar and two empty menus. No button exists until setItemIdentifiers runs,
// directly or through enableConfigurationAutosaving.
HelperToolbar::HelperToolbar()
    : m_toolbar(new QToolBar(QStringLiteral("Toolbar"))),
      m_sharedFoldersMenu(new QMenu),
      m_captureCommandsMenu(new QMenu) {
    // The same identifier is also the key under which the arrangement is stored.
    m_toolbar->setObjectName(identifier);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    // The right click is not passed on to the parent either, so a main window's own context menu,
    // which can hide toolbars, does not come up over the bar.
    m_toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    m_toolbar->setIconSize(QSize(18, 18));
    m_captureCommandsMenu->setObjectName("vmMenu");
    m_sharedFoldersMenu->setObjectName("sharedFoldersMenu");
    // Every opening shows the state of that moment.
    connect(m_captureCommandsMenu, &QMenu::aboutToShow, this, [this] { fillCaptureCommandsMenu(); });
    // Only notes the list; enableConfigurationAutosaving falls back on it when nothing is stored.
    m_itemIdentifiers = defaultItemIdentifiers();
}

HelperToolbar::~HelperToolbar() {
    // The toolbar widget belongs to the window once installed; the menus are ours.
    delete m_sharedFoldersMenu;
    delete m_captureCommandsMenu;
    // A parent deletes its children itself, so deleting the toolbar here as well is right only
    // while it has none.
    if (m_toolbar && !m_toolbar->parent())
        delete m_toolbar;
}

// The flexible space takes up the free width and so pushes Shut Down and Terminate to the far end,
// away from the other items.
QStringList HelperToolbar::defaultItemIdentifiers() {
    return {ItemID::iconChooser, ItemID::portForwards,    ItemID::sharedFolders, ItemID::clipboardSync,
            ItemID::captureKeys, ItemID::captureCommands, ItemID::queuedFiles,   ItemID::flexibleSpace,
            ItemID::shutDown,    ItemID::terminate};
}

// Serves as a filter for setItemIdentifiers, so its order has no effect there. It holds the
// default items and the fixed space, which the default arrangement does not use.
QStringList HelperToolbar::allowedItemIdentifiers() {
    return {ItemID::iconChooser, ItemID::portForwards,    ItemID::sharedFolders, ItemID::clipboardSync,
            ItemID::captureKeys, ItemID::captureCommands, ItemID::queuedFiles,   ItemID::shutDown,
            ItemID::terminate,   ItemID::space,           ItemID::flexibleSpace};
}

// Makes one button, registers it and brings it to the current state. The button has no parent yet;
// adding it to the toolbar gives it one. An identifier without a spec gives null and registers
// nothing.
QToolButton* HelperToolbar::makeItem(const QString& identifier) {
    const ItemSpec* spec = findSpec(identifier);
    if (!spec)
        return nullptr;
    auto* button = new QToolButton;
    button->setObjectName(identifier);
    button->setText(spec->label);
    button->setProperty("paletteLabel", spec->paletteLabel);
    button->setToolTip(spec->toolTip);
    button->setFixedSize(itemSize);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    applyToolbarSymbol(button, spec->symbol, spec->accessibility);

    auto item = std::make_unique<LiveItem>();
    item->identifier = identifier;
    item->button = button;
    // Has to come before the refreshes below, because they find their buttons through this list
    // and would pass over one that is not in it. The entry's action is filled in later by
    // setItemIdentifiers.
    m_liveItems.push_back(std::move(item));

    using ID = ItemID;
    if (spec->isMenu) {
        // The menu opens on the press itself, so a menu button needs no handler for clicks and
        // returns before the table of actions.
        button->setPopupMode(QToolButton::InstantPopup);
        // Takes away Qt's small arrow, which would otherwise use up part of the button's fixed
        // width.
        button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
        if (identifier == ID::sharedFolders) {
            rebuildSharedFoldersMenu();
            // A button does not own the menu it is given. That is why the menus outlast a rebuild
            // of the toolbar and can be attached to the next button.
            button->setMenu(m_sharedFoldersMenu);
        } else {
            button->setMenu(m_captureCommandsMenu);
            fillCaptureCommandsMenu();
        }
        platform::noteThePointerLeftWhenMenuCloses(button);
        return button;
    }
    // Needs an entry for each spec that is not a menu: at() below throws for an identifier that is
    // missing.
    const std::map<QString, void (HelperToolbar::*)()> actions{
        {ID::iconChooser, &HelperToolbar::iconChooserClicked},
        {ID::portForwards, &HelperToolbar::portForwardsClicked},
        {ID::clipboardSync, &HelperToolbar::toggleClipboardSync},
        {ID::captureKeys, &HelperToolbar::toggleCaptureSystemKeys},
        {ID::queuedFiles, &HelperToolbar::receiveQueuedFiles},
        {ID::shutDown, &HelperToolbar::shutDownVM},
        {ID::terminate, &HelperToolbar::terminateVM},
    };
    connect(button, &QToolButton::clicked, this, actions.at(identifier));
    // A new button starts with its spec's values, while the mirrored state may have moved on
    // since, for example when the bar is rebuilt with the VM running. These calls catch it up.
    if (identifier == ID::portForwards)
        updatePortForwardsButton();
    else if (identifier == ID::clipboardSync)
        updateClipboardSyncButton();
    else if (identifier == ID::captureKeys)
        updateCaptureKeysButton();
    else if (identifier == ID::shutDown)
        button->setEnabled(m_vmRunning && m_shutDownEnabled);
    else if (identifier == ID::terminate)
        button->setEnabled(m_vmRunning);
    return button;
}

// Replaces all the buttons with new ones in the given order. Identifiers that are not allowed are
// dropped from the bar and from the remembered list alike. One given twice makes two buttons,
// which is why the lookups below return lists.
void HelperToolbar::setItemIdentifiers(QStringList identifiers) {
    // Taken by value: the list given may be this toolbar's own, which is rebuilt here.
    m_toolbar->clear();
    // Buttons of the cleared toolbar go with their actions.
    std::erase_if(m_liveItems, [](const auto& item) { return !item->button; });
    m_itemIdentifiers.clear();
    const QStringList allowed = allowedItemIdentifiers();
    for (const QString& identifier : identifiers) {
        if (!allowed.contains(identifier))
            continue;
        m_itemIdentifiers << identifier;
        if (identifier == ItemID::flexibleSpace || identifier == ItemID::space) {
            // Spaces are plain widgets without an entry in m_liveItems, so no refresh ever touches
            // them. The flexible one grows with the bar, the other stays 16 wide.
            auto* spacer = new QWidget;
            spacer->setObjectName(identifier);
            if (identifier == ItemID::flexibleSpace)
                spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            else
                spacer->setFixedWidth(16);
            m_toolbar->addWidget(spacer);
            continue;
        }
        // Not null here: each allowed identifier that is not a space has a spec.
        QToolButton* button = makeItem(identifier);
        // The action is what setVisible needs later to hide the item, so it is noted in the
        // button's entry.
        QAction* action = m_toolbar->addWidget(button);
        for (auto& item : m_liveItems)
            if (item->button == button)
                item->action = action;
    }
    // The Files item shows only with files waiting.
    updateQueuedFilesButton();
    // Comes last, when the list holds just the accepted identifiers, so dropped ones do not return
    // to the settings.
    if (m_autosavesConfiguration)
        saveArrangement();
}

// Restores the stored arrangement, or applies the current one if none is stored. The flag is set
// first, so the call below also saves: a first run writes its arrangement, and a stored list with
// identifiers no longer allowed is replaced by the filtered one.
void HelperToolbar::enableConfigurationAutosaving() {
    m_autosavesConfiguration = true;
    const auto stored = platform::UserDefaults::standard().stringListValue(identifier);
    setItemIdentifiers(stored ? *stored : m_itemIdentifiers);
}

void HelperToolbar::saveArrangement() const {
    auto& defaults = platform::UserDefaults::standard();
    // Every start restores the stored arrangement; writing it back unchanged would hold the window
    // on a flush of the settings file.
    if (defaults.stringListValue(identifier) == m_itemIdentifiers)
        return;
    defaults.setStringList(identifier, m_itemIdentifiers);
    defaults.synchronize();
}

// Leaves out entries whose button is already gone. The pointers are good only until
// setItemIdentifiers next erases entries.
std::vector<HelperToolbar::LiveItem*> HelperToolbar::liveItems(const QString& identifier) {
    std::vector<LiveItem*> found;
    for (auto& item : m_liveItems)
        if (item->identifier == identifier && item->button)
            found.push_back(item.get());
    return found;
}

std::vector<QToolButton*> HelperToolbar::items(const QString& identifier) const {
    std::vector<QToolButton*> found;
    for (const auto& item : m_liveItems)
        if (item->identifier == identifier && item->button)
            found.push_back(item->button);
    return found;
}

// With several buttons of one kind this is the first one made; without any it is null.
QToolButton* HelperToolbar::item(const QString& identifier) const {
    const auto found = items(identifier);
    return found.empty() ? nullptr : found.front();
}

// Does nothing when the bar has no such button, so the setters can be called before the toolbar is
// filled or when an item has been left out of it.
void HelperToolbar::refreshItems(const QString& identifier, const std::function<void(LiveItem&)>& refresh) {
    for (LiveItem* item : liveItems(identifier))
        refresh(*item);
}

void HelperToolbar::setVisible(LiveItem& item, bool visible) {
    // A toolbar hides a widget of its own only through the widget's action.
    if (item.action)
        item.action->setVisible(visible);
    else
        item.button->setVisible(visible);
}

// ---- Refreshes

QString HelperToolbar::portForwardsSymbol() const {
    // The filled plug needs both the connected tools and automatic mapping. Mapping that is
    // switched on while the tools are away still shows the outline.
    return m_guestToolsStatus == kit::GuestToolsStatus::connected && m_autoPortMapEnabled
               ? QStringLiteral("powerplug.fill")
               : QStringLiteral("powerplug");
}

// The text depends on the count alone, so the number stays when the tools disconnect; only the
// symbol and the tooltip follow the status.
void HelperToolbar::updatePortForwardsButton() {
    refreshItems(ItemID::portForwards, [this](LiveItem& item) {
        item.button->setText(countedLabel(m_portForwardCount, "Port", "Ports"));
        applyToolbarSymbol(item.button, portForwardsSymbol(), QStringLiteral("Port Forwards"));
        item.button->setToolTip(m_guestToolsStatus == kit::GuestToolsStatus::connected
                                    ? QStringLiteral("Manage port forwards")
                                    : QStringLiteral("Install Pelko Tools to manage port forwards"));
    });
}

void HelperToolbar::updateClipboardSyncButton() {
    const bool connected = m_guestToolsStatus == kit::GuestToolsStatus::connected;
    // Every mode other than "disabled" counts as on, so a mode added later would show as on
    // without a change here. Without the tools the button looks off whatever the mode, but the
    // mode itself is kept and shows again on connecting.
    const bool on = connected && m_clipboardSyncMode != QLatin1String("disabled");
    refreshItems(ItemID::clipboardSync, [&](LiveItem& item) {
        applyToolbarSymbol(item.button, on ? QStringLiteral("clipboard.fill") : QStringLiteral("clipboard"),
                           QStringLiteral("Clipboard Sync"));
        if (!connected)
            item.button->setToolTip(QStringLiteral("Install Pelko Tools to use clipboard sync"));
        else
            item.button->setToolTip(m_clipboardSyncMode != QLatin1String("disabled")
                                        ? QStringLiteral("Clipboard sync enabled")
                                        : QStringLiteral("Clipboard sync disabled"));
    });
}

void HelperToolbar::updateCaptureKeysButton() {
    refreshItems(ItemID::captureKeys, [this](LiveItem& item) {
        applyToolbarSymbol(item.button,
                           m_captureSystemKeysEnabled ? QStringLiteral("cursorarrow.square.fill")
                                                      : QStringLiteral("cursorarrow.square"),
                           QStringLiteral("Capture Inputs"));
        item.button->setToolTip(m_captureSystemKeysEnabled
                                    ? QStringLiteral("Inputs captured by VM")
                                    : QStringLiteral("Inputs handled by this computer"));
    });
    // Part of this refresh, so a click and a setter both bring the VM menu up to date without
    // doing so themselves.
    rebuildCaptureCommandsMenu();
}

// Sets text and symbol from the count: 0 gives "Folders" with the outline, 2 gives "2 Folders"
// with the filled folder. The tooltip stays as the spec has it.
void HelperToolbar::updateSharedFoldersButton() {
    refreshItems(ItemID::sharedFolders, [this](LiveItem& item) {
        item.button->setText(countedLabel(m_sharedFolderCount, "Folder", "Folders"));
        applyToolbarSymbol(item.button,
                           m_sharedFolderCount < 1 ? QStringLiteral("folder.badge.gearshape")
                                                   : QStringLiteral("folder.fill.badge.gearshape"),
                           QStringLiteral("Shared Folders"));
    });
}

void HelperToolbar::updateQueuedFilesButton() {
    refreshItems(ItemID::queuedFiles, [this](LiveItem& item) {
        item.button->setText(countedLabel(m_queuedFileCount, "File", "Files"));
        // Goes through setVisible and not the button's own method, since a button in a toolbar
        // follows its action.
        setVisible(item, m_queuedFileCount >= 1);
    });
}

// ---- Setters

void HelperToolbar::setGuestToolsStatus(kit::GuestToolsStatus status) {
    // Stored first, because the refreshes below read the member and not the argument.
    m_guestToolsStatus = status;
    updatePortForwardsButton();
    updateClipboardSyncButton();
    rebuildCaptureCommandsMenu();
    // An explainer still on screen asks for tools that have just connected, so it is taken away.
    if (status == kit::GuestToolsStatus::connected)
        dismissGuestToolsInfo();
}

// Count and entries change together here, so the number on the button matches the list. The size
// is read from the member, since the argument has been moved from by then.
void HelperToolbar::setPortForwardEntries(std::vector<PortForwardEntry> entries) {
    m_portForwardEntries = std::move(entries);
    m_portForwardCount = int(m_portForwardEntries.size());
    updatePortForwardsButton();
    pushPortForwardEntries();
}

void HelperToolbar::setAutoPortMapEnabled(bool enabled) {
    m_autoPortMapEnabled = enabled;
    updatePortForwardsButton();
    pushAutoPortMapEnabled();
}

// The folders show in more places than the others: on the button, in its own menu, in the VM menu
// and in a list that may be open. Each is brought up to date here, after both members are set.
void HelperToolbar::setSharedFolderEntries(std::vector<SharedFolderEntry> entries) {
    m_sharedFolderEntries = std::move(entries);
    m_sharedFolderCount = int(m_sharedFolderEntries.size());
    updateSharedFoldersButton();
    rebuildSharedFoldersMenu();
    rebuildCaptureCommandsMenu();
    pushSharedFolderEntries();
}

void HelperToolbar::setVMRunning(bool running) {
    m_vmRunning = running;
    refreshItems(ItemID::shutDown, [running](LiveItem& item) { item.button->setEnabled(running); });
    refreshItems(ItemID::terminate, [running](LiveItem& item) { item.button->setEnabled(running); });
    rebuildCaptureCommandsMenu();
}

// Only mirrors a mode decided elsewhere. The delegate is not told, unlike in toggleClipboardSync,
// so it can call this without getting its own change back.
void HelperToolbar::setClipboardSyncMode(const QString& mode) {
    m_clipboardSyncMode = mode;
    updateClipboardSyncButton();
    rebuildCaptureCommandsMenu();
}

// The VM menu is rebuilt within the refresh, and the delegate is not told.
void HelperToolbar::setCaptureSystemKeysEnabled(bool enabled) {
    m_captureSystemKeysEnabled = enabled;
    updateCaptureKeysButton();
}

// No button shows this setting, nor the next two, so only the VM menu has to follow.
void HelperToolbar::setCaptureQuitEnabled(bool enabled) {
    m_captureQuitEnabled = enabled;
    rebuildCaptureCommandsMenu();
}

void HelperToolbar::setCaptureHideEnabled(bool enabled) {
    m_captureHideEnabled = enabled;
    rebuildCaptureCommandsMenu();
}

void HelperToolbar::setOpenURLsAutomaticallyEnabled(bool enabled) {
    m_openURLsAutomaticallyEnabled = enabled;
    rebuildCaptureCommandsMenu();
}

void HelperToolbar::setQueuedFileCount(int count) {
    // Read before it is overwritten, because the call to the delegate depends on the step from
    // none to some. Going from 0 to 3 tells it, from 3 to 5 does not, and after a return to 0 the
    // next file tells it again.
    const int previous = m_queuedFileCount;
    m_queuedFileCount = count;
    updateQueuedFilesButton();
    rebuildCaptureCommandsMenu();
    // Comes after the refresh, so the Files item is already visible if the delegate wants to show
    // something at it.
    if (count >= 1 && previous < 1 && m_delegate)
        m_delegate->toolbarDidDetectNewQueuedFiles(*this);
}

// Separate from the count: this changes the names in the list but neither the button's text nor
// whether it shows, which follow setQueuedFileCount.
void HelperToolbar::setQueuedFileNames(QStringList names) {
    m_queuedFileNames = std::move(names);
    pushQueuedFileNames();
}

void HelperToolbar::setShutDownEnabled(bool enabled) {
    m_shutDownEnabled = enabled;
    refreshItems(ItemID::shutDown, [enabled](LiveItem& item) { item.button->setEnabled(enabled); });
    rebuildCaptureCommandsMenu();
}

// ---- Button actions

void HelperToolbar::iconChooserClicked() {
    if (m_guestToolsStatus != kit::GuestToolsStatus::connected) {
        showPelkoToolsInstallInfo(item(ItemID::iconChooser), iconExplainer);
        return;
    }
    // A click that closes an open chooser ends here; going on would ask the delegate for a new one
    // straight away.
    if (dismissIconChooser())
        return;
    if (m_delegate)
        m_delegate->toolbarDidRequestIconChooser(*this);
}

void HelperToolbar::toggleClipboardSync() {
    if (m_guestToolsStatus != kit::GuestToolsStatus::connected) {
        showPelkoToolsInstallInfo(item(ItemID::clipboardSync), clipboardExplainer);
        return;
    }
    // The button knows two positions. "disabled" becomes "bidirectional", and every other mode
    // becomes "disabled", so a different mode that came through the setter is not remembered for
    // the next click.
    m_clipboardSyncMode = m_clipboardSyncMode == QLatin1String("disabled") ? QStringLiteral("bidirectional")
                                                                           : QStringLiteral("disabled");
    // The button changes at once and does not wait for the delegate to answer.
    updateClipboardSyncButton();
    if (m_delegate)
        m_delegate->toolbarDidSelectClipboardSyncMode(*this, m_clipboardSyncMode);
}

void HelperToolbar::portForwardsClicked() {
    if (m_guestToolsStatus != kit::GuestToolsStatus::connected) {
        showPelkoToolsInstallInfo(item(ItemID::portForwards), portForwardsExplainer);
        return;
    }
    // With the tools connected the button is a toggle that opens and closes the popover by itself;
    // the delegate is not asked.
    if (isPortForwardPermissionPopoverShown())
        closePortForwardPermissionPopover();
    else
        showPortForwardPermissionPopover();
}

// Needs no guest tools, so there is no check of the status. The new value is stored and shown
// first, then passed to the delegate.
void HelperToolbar::toggleCaptureSystemKeys() {
    m_captureSystemKeysEnabled = !m_captureSystemKeysEnabled;
    updateCaptureKeysButton();
    if (m_delegate)
        m_delegate->toolbarDidToggleCaptureSystemKeys(*this, m_captureSystemKeysEnabled);
}

void HelperToolbar::receiveQueuedFiles() {
    // The item toggles: its click closes the list that was on screen when it was pressed. A list
    // that waited behind a question comes up with the press that closes the question, and stays.
    const PopoverContent* files = m_queuedFilesVC.get();
    // All three have to hold for the click to close: the list exists, it is what is on screen now,
    // and it did not come up with this very press. Without the last test, the press that brings up
    // a waiting list would be followed by a click that closes it again.
    if (files && m_popoverManager && m_popoverManager->presentedContent() == files &&
        !m_popoverManager->shownByLastPress(files)) {
        dismissContent(files);
        return;
    }
    showQueuedFilesPopover();
}

// Only passes the request on. The buttons change later, when the controller calls the setters.
void HelperToolbar::shutDownVM() {
    if (m_delegate)
        m_delegate->toolbarDidRequestShutDown(*this);
}

// Like shutDownVM, this asks no question of its own; whether to confirm is left to the delegate.
void HelperToolbar::terminateVM() {
    if (m_delegate)
        m_delegate->toolbarDidRequestTerminate(*this);
}

// Falls back on the application's active window until one is set. That can be null too, when no
// window of the application is active, so callers have to expect it.
QWidget* HelperToolbar::targetWindow() const {
    if (m_window)
        return m_window;
    return QApplication::activeWindow();
}

}  // namespace pelko::helper
