/*
 * Creates one set of menu actions, owned by the commands object and shared by the menu bars it is
 * installed into, and keeps their enabled state current. The VM commands take the id of the
 * focused window's selection and look the row up again in the store, so the store's status
 * decides. refresh() recomputes enabling from the store, the updater and the window opener; change
 * signals, focus moves, opening menus and triggered actions all lead to it. The actions must exist
 * before refresh() or install() runs, because both find them by object name.
 */
#include "app/shell/DemoAppCommands.h"

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMState.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/FocusedValues.h"
#include "app/shell/SoftwareUpdater.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace pelko::app {

namespace {

// The cast gives null both when no window is active and when the active one offers no values, such
// as a message box. The empty result then turns the VM commands off.
FocusedValues activeWindowValues() {
    if (auto* provider = dynamic_cast<FocusedValuesProvider*>(QApplication::activeWindow()))
        return provider->focusedValues();
    return {};
}

}  // namespace

DemoAppCommands::DemoAppCommands(App2VMStore& store, CheckForUpdatesViewModel& checkForUpdates,
                                 SceneOpener& scenes, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_checkForUpdates(checkForUpdates),
      m_scenes(scenes),
      m_focusedValues(activeWindowValues) {
    makeAction(QStringLiteral("About PelkoVM"), QStringLiteral("about"), {}, [this] { showAbout(); });
    makeAction(QStringLiteral("Settings\u2026"), QStringLiteral("settings"),
               QKeySequence(Qt::CTRL | Qt::Key_Comma),
               [this] { m_scenes.openWindow(QStringLiteral("settings")); });
    makeAction(QStringLiteral("Check for Updates\u2026"), QStringLiteral("checkForUpdates"), {},
               [this] { m_checkForUpdates.checkForUpdates(); });
    makeAction(QStringLiteral("Quit PelkoVM"), QStringLiteral("quit"), QKeySequence::Quit,
               [] { qApp->quit(); });
    makeAction(QStringLiteral("Create VM\u2026"), QStringLiteral("createVM"),
               QKeySequence(Qt::CTRL | Qt::Key_N), [this] {
                   // An empty function means the window in front has no create sheet, and the
                   // command does nothing. refresh() never disables this action, so the check has
                   // to be here.
                   if (auto show = focused().showCreateSheet)
                       show();
               });
    makeAction(QStringLiteral("Start"), QStringLiteral("start"), QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        if (auto vm = selectedStoreVM())
            m_store.registry().startVM(vm->bundlePath, &m_store, vm->id, std::nullopt, false);
    });
    makeAction(QStringLiteral("Suspend"), QStringLiteral("suspend"),
               QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S), [this] {
                   // Needs both a selected row and a session registered for its bundle path;
                   // without either the command ends quietly.
                   if (auto vm = selectedStoreVM())
                       if (auto* session = m_store.registry().session(vm->bundlePath))
                           session->suspendIfNeeded();
               });
    makeAction(QStringLiteral("Shut Down"), QStringLiteral("shutDown"),
               QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Q), [this] {
                   if (auto vm = selectedStoreVM())
                       if (auto* session = m_store.registry().session(vm->bundlePath))
                           session->requestShutDown();
               });
    makeAction(QStringLiteral("Terminate\u2026"), QStringLiteral("terminate"), {}, [this] {
        // The window supplies the confirmation, but it is handed the store's row and not the
        // window's own copy.
        const auto values = focused();
        if (auto vm = selectedStoreVM(); vm && values.terminateVM)
            values.terminateVM(*vm);
    });
    makeAction(QStringLiteral("Virtual Machines"), QStringLiteral("virtualMachines"), {},
               [this] { m_scenes.openWindow(QStringLiteral("main")); });
    makeAction(QStringLiteral("Restore Images"), QStringLiteral("restoreImages"), {},
               [this] { m_scenes.openWindow(QStringLiteral("restoreImages")); });

    // Connected after the last makeAction() call, since refresh() looks the actions up by name.
    connect(&m_store, &App2VMStore::vmsChanged, this, &DemoAppCommands::refresh);
    connect(&m_checkForUpdates, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, this,
            &DemoAppCommands::refresh);
    connect(qApp, &QApplication::focusChanged, this, &DemoAppCommands::refresh);
    // A new QAction is enabled, so without this call the VM commands would look usable until the
    // first signal arrived.
    refresh();
}

QAction* DemoAppCommands::makeAction(const QString& text, const QString& objectName,
                                     const QKeySequence& shortcut, std::function<void()> perform) {
    auto* action = new QAction(text, this);
    action->setObjectName(objectName);
    action->setShortcut(shortcut);
    // The shortcut works whichever of the application's windows is active, not just in one whose
    // menu bar holds the action.
    action->setShortcutContext(Qt::ApplicationShortcut);
    // A shortcut triggers an action without opening its menu, so the state is brought up to date
    // here too. The refresh does not cancel the command, which is why the VM commands look up
    // their row again themselves.
    connect(action, &QAction::triggered, this, [this, perform = std::move(perform)] {
        refresh();
        perform();
    });
    m_actions.push_back(action);
    return action;
}

QAction* DemoAppCommands::action(const QString& objectName) const {
    for (auto* action : m_actions)
        if (action->objectName() == objectName)
            return action;
    return nullptr;
}

// The menus belong to the bar while the actions stay with this object, so a second bar shows the
// same actions in the same state.
void DemoAppCommands::install(QMenuBar* menuBar) {
    auto* application = menuBar->addMenu(QStringLiteral("PelkoVM"));
    application->addAction(action("about"));
    application->addSeparator();
    application->addAction(action("settings"));
    application->addSeparator();
    application->addAction(action("checkForUpdates"));
    application->addSeparator();
    application->addAction(action("quit"));
    menuBar->addMenu(QStringLiteral("File"))->addAction(action("createVM"));
    auto* vm = menuBar->addMenu(QStringLiteral("VM"));
    vm->addAction(action("start"));
    vm->addSeparator();
    vm->addAction(action("suspend"));
    vm->addAction(action("shutDown"));
    vm->addSeparator();
    vm->addAction(action("terminate"));
    auto* window = menuBar->addMenu(QStringLiteral("Window"));
    window->addAction(action("virtualMachines"));
    window->addAction(action("restoreImages"));
    // The File menu is left out because refresh() changes nothing in it.
    for (auto* menu : {application, vm, window})
        connect(menu, &QMenu::aboutToShow, this, &DemoAppCommands::refresh);
}

void DemoAppCommands::setFocusedValuesSource(std::function<FocusedValues()> source) {
    m_focusedValues = std::move(source);
    refresh();
}

FocusedValues DemoAppCommands::focused() const {
    return m_focusedValues ? m_focusedValues() : FocusedValues{};
}

std::optional<App2VM> DemoAppCommands::selectedStoreVM() const {
    const auto selected = focused().selectedVM;
    // Using just the id keeps a selection copied before a status change from deciding with its old
    // status.
    return selected ? m_store.vm(selected->id) : std::nullopt;
}

// Any status that does not read as a live session allows a start: an installed VM with "Stopped"
// or "Error" passes, and so does "Running (PID 4242)", while plain "Running" does not.
bool DemoAppCommands::canStart(const std::optional<App2VM>& vm) {
    return vm && vm->installed && !hasLiveSession(app2VMStateOf(vm->status));
}

bool DemoAppCommands::canSuspend(const std::optional<App2VM>& vm) {
    return vm && app2VMStateOf(vm->status) == App2VMState::running;
}

// Stopping counts as well as running, so a shutdown under way can still be cut short; "Starting…"
// and "Suspending…" do not qualify.
bool DemoAppCommands::canTerminate(const std::optional<App2VM>& vm) {
    if (!vm)
        return false;
    const App2VMState state = app2VMStateOf(vm->status);
    return state == App2VMState::running || state == App2VMState::stopping;
}

void DemoAppCommands::refresh() {
    const auto vm = selectedStoreVM();
    action("start")->setEnabled(canStart(vm));
    action("suspend")->setEnabled(canSuspend(vm));
    // Shutting down has the same condition as suspending: the status must read as running.
    action("shutDown")->setEnabled(canSuspend(vm));
    action("terminate")->setEnabled(canTerminate(vm));
    action("checkForUpdates")->setEnabled(m_checkForUpdates.canCheckForUpdates());
    action("settings")->setEnabled(m_scenes.canOpenWindow(QStringLiteral("settings")));
    action("restoreImages")->setEnabled(m_scenes.canOpenWindow(QStringLiteral("restoreImages")));
}

void DemoAppCommands::showAbout() {
    QMessageBox::about(QApplication::activeWindow(), QStringLiteral("About PelkoVM"),
                       QStringLiteral("PelkoVM\nVersion %1").arg(QCoreApplication::applicationVersion()));
}

}  // namespace pelko::app
