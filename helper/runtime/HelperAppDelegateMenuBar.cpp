// The helper's menu bar (the application menu, "VM" and "Window"), the enabling and check marks
// of its "VM" items, the About panel, the Clipboard items' actions, and the shortcuts of Quit and
// Hide that the VM may capture.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/HelperMenuValidation.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include <algorithm>

namespace pelko::helper {

namespace {

// The property that holds the `HelperMenuItem` of an item whose enabling follows the state.
constexpr const char* itemProperty = "helperMenuItem";

}  // namespace

// Builds the bar once. A second call returns at once, so the action pointers kept in members go on
// naming the items in use.
void HelperAppDelegate::setupMenuBar() {
    if (m_menuBar)
        return;
    m_menuBar = new QMenuBar;
    m_menuBar->setObjectName("helperMenuBar");
    // Adds one item and ties its action to this delegate. An item given a HelperMenuItem carries
    // it as a property, which is how validateMenuItems finds it later; one given nullopt is left
    // alone there. The action is returned so that callers can keep it or make it checkable.
    const auto add = [this](QMenu* menu, const QString& title, std::optional<HelperMenuItem> validated,
                            auto action, const QString& shortcut = {}) {
        QAction* item = menu->addAction(title);
        if (validated)
            item->setProperty(itemProperty, int(*validated));
        if (!shortcut.isEmpty())
            item->setShortcut(QKeySequence(shortcut));
        connect(item, &QAction::triggered, this, action);
        return item;
    };

    QMenu* application = m_menuBar->addMenu(QStringLiteral("PelkoVM Helper"));
    application->setObjectName("applicationMenu");
    add(application, QStringLiteral("About PelkoVM Helper"), std::nullopt, [this] { showAboutPanel(); });
    application->addSeparator();
    m_hideMenuItem = add(application, QStringLiteral("Hide"), std::nullopt, [] {
        if (auto* app = HelperApplication::instance())
            app->hideApplication();
    });
    m_quitMenuItem = add(application, QStringLiteral("Quit"), std::nullopt, [] {
        if (auto* app = HelperApplication::instance())
            app->terminate();
    });
    // The capture settings may have been applied before the menu existed, so the stored flags
    // decide the first shortcuts. While a key is captured its item has no shortcut, because Qt
    // would otherwise take the key for the menu.
    m_hideMenuItem->setShortcut(m_captureHideEnabled ? QKeySequence()
                                                     : QKeySequence(QStringLiteral("Ctrl+H")));
    m_quitMenuItem->setShortcut(m_captureQuitEnabled ? QKeySequence()
                                                     : QKeySequence(QStringLiteral("Ctrl+Q")));

    QMenu* vm = m_menuBar->addMenu(QStringLiteral("VM"));
    vm->setObjectName("vmBarMenu");
    add(
        vm, QStringLiteral("Start"), HelperMenuItem::start, [this] { startVMAction(); },
        QStringLiteral("Ctrl+R"));
    vm->addSeparator();
    QMenu* clipboard = vm->addMenu(QStringLiteral("Clipboard"));
    clipboard->setObjectName("vmBarClipboardMenu");
    add(clipboard, QStringLiteral("Copy to Guest"), HelperMenuItem::copyClipboardToGuest,
        [this] { copyClipboardToGuest(); });
    add(clipboard, QStringLiteral("Copy to Host"), HelperMenuItem::copyClipboardToHost,
        [this] { copyClipboardToHost(); });
    clipboard->addSeparator();
    // The item must be checkable for a mark to show. A click flips the mark by itself, and the
    // next validateMenuItems sets it again from the real sync mode.
    add(clipboard, QStringLiteral("Automatically Sync"), HelperMenuItem::toggleClipboardSync, [this] {
        toggleClipboardSyncMenu();
    })->setCheckable(true);
    add(clipboard, QStringLiteral("Always Allow"), HelperMenuItem::toggleAlwaysAllowClipboard, [this] {
        toggleAlwaysAllowClipboard();
    })->setCheckable(true);
    vm->addSeparator();
    add(vm, QStringLiteral("Suspend"), HelperMenuItem::suspend, [this] { suspendVMAction(); });
    add(vm, QStringLiteral("Shut Down"), HelperMenuItem::shutDown, [this] { shutdownVMAction(); });
    add(vm, QStringLiteral("Terminate\u2026"), HelperMenuItem::terminate, [this] { terminateVMAction(); });
    // The state can change while the menus are closed, so the items are validated each time one
    // opens. The submenu has its own signal and needs its own connection.
    connect(vm, &QMenu::aboutToShow, this, [this] { validateMenuItems(); });
    connect(clipboard, &QMenu::aboutToShow, this, [this] { validateMenuItems(); });

    QMenu* window = m_menuBar->addMenu(QStringLiteral("Window"));
    window->setObjectName("windowMenu");
    add(window, QStringLiteral("Minimize"), std::nullopt, [this] {
        if (m_window)
            m_window->showMinimized();
    });
    add(window, QStringLiteral("Maximize"), std::nullopt, [this] {
        // Works as a switch: a maximized window goes back to its normal size.
        if (m_window)
            m_window->isMaximized() ? m_window->showNormal() : m_window->showMaximized();
    });
    window->addSeparator();
    // F11 and a title that says what the item does now, as full screen works on this desktop.
    m_fullScreenMenuItem = add(
        window, QString(), std::nullopt,
        [this] {
            // The exclusive or flips the full screen bit alone. A maximized window keeps its
            // maximized bit and is maximized again after full screen.
            if (m_window)
                m_window->setWindowState(m_window->windowState() ^ Qt::WindowFullScreen);
        },
        QKeySequence(HelperWindow::fullScreenKey).toString());
    // Fills in the title that was left empty when the item was added.
    updateFullScreenMenuItem();
    // The first validation cannot wait for a menu to open: Ctrl+R works with the menus closed, and
    // only a disabled action ignores its shortcut.
    validateMenuItems();
}

// Can be called before the menu bar or the window exists. Without a window the title is the one
// for entering full screen.
void HelperAppDelegate::updateFullScreenMenuItem() {
    if (m_fullScreenMenuItem)
        m_fullScreenMenuItem->setText(m_window && m_window->isFullScreen()
                                          ? QStringLiteral("Exit Full Screen")
                                          : QStringLiteral("Enter Full Screen"));
}

// Takes one picture of the current state and applies it to each tagged item, so all items are
// judged by the same values.
void HelperAppDelegate::validateMenuItems() {
    if (!m_menuBar)
        return;
    // The service may be absent, so syncing is true only when there is a service and its mode is
    // not disabled.
    const HelperMenuValidation validation{
        .state = state(),
        .hasClipboardService = bool(m_services->clipboardSyncService()),
        .clipboardSyncing =
            m_services->clipboardSyncService() &&
            m_services->clipboardSyncService()->syncMode() != kit::ClipboardSyncMode::disabled,
        .clipboardAlwaysAllowed = m_toolbarAdapter->clipboardAlwaysAllowed()};
    // The search is recursive and so reaches the Clipboard submenu, whose actions are children of
    // menus nested under the bar. Separators and the menus' own actions lack the property and are
    // skipped.
    for (QAction* item : m_menuBar->findChildren<QAction*>()) {
        const QVariant validated = item->property(itemProperty);
        if (!validated.isValid())
            continue;
        const auto verdict = validation.validate(HelperMenuItem(validated.toInt()));
        item->setEnabled(verdict.enabled);
        // Items without a check mark give no value here. setChecked emits toggled but not
        // triggered, so setting a mark does not run the item's action.
        if (verdict.checked)
            item->setChecked(*verdict.checked);
    }
}

// Reads the build time from the third dotted piece of the version and ignores later pieces. "1.4"
// has too few pieces, and "1.4.7" fails because its third piece has 1 digit instead of 14; both
// give nullopt, and the About panel then leaves the build line out.
std::optional<QString> HelperAppDelegate::formattedBuildDate(const QString& version) {
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() < 3)
        return std::nullopt;
    const QString& stamp = pieces[2];
    // The length is 4 digits for the year and 2 each for month, day, hour, minute and second, 14
    // in all. Checking it first keeps an ordinary version number from being taken for a date.
    if (stamp.size() != 14 || !std::all_of(stamp.begin(), stamp.end(), [](QChar c) { return c.isDigit(); }))
        return std::nullopt;
    // Read in the local time zone; a date that does not exist (month 13) is no date.
    const QDateTime date = QDateTime::fromString(stamp, QStringLiteral("yyyyMMddHHmmss"));
    if (!date.isValid())
        return std::nullopt;
    // The medium date style and the short time style of the user's locale.
    const QLocale locale;
    return locale.toString(date.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ") +
           locale.toString(date.time(), QLocale::ShortFormat);
}

void HelperAppDelegate::showAboutPanel() {
    const QString version = QCoreApplication::applicationVersion().isEmpty()
                                ? QStringLiteral("Unknown")
                                : QCoreApplication::applicationVersion();
    // A property that was never set converts to an empty string, which is shown below as
    // "Unknown".
    const QString build = qApp->property("bundleVersion").toString();
    const auto date = formattedBuildDate(version);
    // The four values go in with a single arg call, so a "%1" inside the VM's name stays as text
    // and is not replaced in turn. The build date brings its own line break, so without a date no
    // blank line is left.
    const QString text =
        QStringLiteral(
            "Version: %1 (%2)%3\nRunning VM: %4\n\nThis helper app hosts a single virtual "
            "machine with its own taskbar icon.")
            .arg(version, build.isEmpty() ? QStringLiteral("Unknown") : build,
                 date ? QStringLiteral("\nBuilt ") + *date : QString(), QString::fromStdString(m_vmName));
    QMessageBox alert(QMessageBox::Information, QStringLiteral("PelkoVM Helper"),
                      QStringLiteral("PelkoVM Helper"), QMessageBox::Ok, m_window.get());
    alert.setObjectName("aboutPanel");
    alert.setInformativeText(text);
    AlertRunner::run(alert);
}

// Stores the flag first, whether or not the application object or the menu exists, since
// setupMenuBar reads it when it builds the item. Taking the shortcut away leaves Quit usable by
// mouse.
void HelperAppDelegate::applyCaptureQuit(bool enabled) {
    m_captureQuitEnabled = enabled;
    if (auto* application = HelperApplication::instance())
        application->setCaptureQuitEnabled(enabled);
    if (m_quitMenuItem)
        m_quitMenuItem->setShortcut(enabled ? QKeySequence() : QKeySequence(QStringLiteral("Ctrl+Q")));
}

// Follows the same steps as applyCaptureQuit, for Ctrl+H; the stored flag, the application object
// and the menu item must agree.
void HelperAppDelegate::applyCaptureHide(bool enabled) {
    m_captureHideEnabled = enabled;
    if (auto* application = HelperApplication::instance())
        application->setCaptureHideEnabled(enabled);
    if (m_hideMenuItem)
        m_hideMenuItem->setShortcut(enabled ? QKeySequence() : QKeySequence(QStringLiteral("Ctrl+H")));
}

// Any mode other than disabled counts as on and is switched off. Switching on always chooses
// bidirectional, so an earlier mode of another kind is not restored.
void HelperAppDelegate::toggleClipboardSyncMenu() {
    if (!m_services->clipboardSyncService())
        return;
    const bool disabled = m_services->clipboardSyncService()->syncMode() == kit::ClipboardSyncMode::disabled;
    const QString mode = disabled ? QStringLiteral("bidirectional") : QStringLiteral("disabled");
    // With a toolbar the change goes through its adapter, as a choice made in the toolbar would.
    // Without one the name is parsed and set on the service directly, and a name that does not
    // parse changes nothing.
    if (HelperToolbar* toolbar = helperToolbar())
        m_toolbarAdapter->toolbarDidSelectClipboardSyncMode(*toolbar, mode);
    else if (const auto parsed = kit::ClipboardSyncMode::fromRawValue(mode.toStdString()))
        m_services->clipboardSyncService()->setSyncMode(*parsed);
}

// The adapter holds the setting, and validateMenuItems reads it back from there for the check
// mark.
void HelperAppDelegate::toggleAlwaysAllowClipboard() {
    m_toolbarAdapter->toggleAlwaysAllowClipboard();
}

// Asks for the service at the time of the click, because the item's enabling dates from the last
// validation.
void HelperAppDelegate::copyClipboardToGuest() {
    if (m_services->clipboardSyncService())
        m_services->clipboardSyncService()->copyToGuest();
}

void HelperAppDelegate::copyClipboardToHost() {
    if (m_services->clipboardSyncService())
        m_services->clipboardSyncService()->copyToHost();
}

}  // namespace pelko::helper
