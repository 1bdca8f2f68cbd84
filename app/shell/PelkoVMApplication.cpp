#include "app/shell/PelkoVMApplication.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/restore/RestoreWindows.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/AppIconAdapter.h"
#include "app/shell/DemoAppCommands.h"
#include "app/shell/FirstPaint.h"
#include "app/shell/ShellLog.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/SoftwareUpdater.h"
#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMController.h"
#include "platform/notify/SessionBus.h"
#include "platform/text/TerminalText.h"

#include <QDeadlineTimer>
#include <QMenuBar>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <utility>

namespace pelko::app {

namespace {
// Switches of the interface-test mode that take a value.
const QStringList switchesWithValue{QStringLiteral("--ui-testing-force-start-error")};
}  // namespace

PelkoVMApplication::PelkoVMApplication(LibraryWindowFactory libraryWindow)
    : m_libraryWindowFactory(std::move(libraryWindow)) {}

PelkoVMApplication::~PelkoVMApplication() {
    delete m_libraryWindow;
    if (App2AppDelegate::current() == m_delegate)
        App2AppDelegate::setCurrent(nullptr);
}

QStringList PelkoVMApplication::bundlePaths(const QStringList& arguments) {
    QStringList paths;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (switchesWithValue.contains(argument)) {
            ++i;
            continue;
        }
        if (argument.startsWith(QLatin1String("--")))
            continue;
        paths << QString::fromStdString(kit::standardizedPath(argument.toStdString()));
    }
    return paths;
}

QStringList PelkoVMApplication::missingBundleSentences(const QStringList& paths) {
    QStringList sentences;
    for (const QString& path : paths) {
        const std::filesystem::path bundle = path.toStdString();
        std::error_code error;
        if (kit::VMController::isSupportedBundleURL(bundle) && !std::filesystem::is_directory(bundle, error))
            sentences << QString::fromStdString(kit::VMController::missingBundleMessage(bundle));
    }
    return sentences;
}

std::optional<int> PelkoVMApplication::start(const QStringList& arguments) {
    // A write to a closed pipe or socket fails with an error instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    const QStringList paths = bundlePaths(arguments);
    // Said where the command was typed; the library shows the same sentence in its alert.
    const QStringList missing = missingBundleSentences(paths);
    for (const QString& sentence : missing)
        std::fprintf(stderr, "%s\n", platform::terminalSafeText(sentence.toStdString()).c_str());

    // Connecting, claiming the name and handing the paths to its owner share one deadline: a bus
    // that answers late or not at all holds the start no longer than one call would.
    const QDeadlineTimer handshake(platform::sessionBusTimeoutMs);
    m_instance = new SingleInstance(QString::fromLatin1(SingleInstance::defaultServiceName), this);
    if (!m_instance->claim(handshake)) {
        if (m_instance->forwardToRunningInstance(paths, handshake))
            return missing.isEmpty() ? 0 : 1;
        systemLog(QStringLiteral("[PelkoVM] Another PelkoVM owns the session bus name but did not answer."));
        return 1;
    }

    // The library's bundles are read on another thread: the window shows at once and lists them
    // as they come in, however long a bundle takes to read.
    m_store = new App2VMStore();
    m_store->setParent(this);
    m_delegate = new App2AppDelegate(nullptr, this);
    App2AppDelegate::setCurrent(m_delegate);
    m_delegate->applicationDidFinishLaunching();
    if (!paths.isEmpty())
        m_delegate->openFiles(paths);
    // Another start of the application brings the library forward and hands over its paths.
    connect(m_instance, &SingleInstance::filesOpened, this, [this](const QStringList& forwarded) {
        openWindow(QStringLiteral("main"));
        if (!forwarded.isEmpty())
            m_delegate->openFiles(forwarded);
    });

    m_restoreStore = new App2RestoreImageStore(App2IPSWService::shared(), this,
                                               App2RestoreImageStore::FirstLoad::onReload);
    m_checkForUpdates = new CheckForUpdatesViewModel(m_delegate->updater(), this);
    m_commands = new DemoAppCommands(*m_store, *m_checkForUpdates, *this, this);
    showLibraryWindow();
    // The feed's first request sets up TLS and looks up its host: the library comes first.
    afterFirstPaint(*m_libraryWindow, [this] { startLoadingRestoreImages(); });
    return std::nullopt;
}

void PelkoVMApplication::startLoadingRestoreImages() {
    if (std::exchange(m_restoreImagesLoadStarted, true))
        return;
    m_restoreStore->reload();
}

void PelkoVMApplication::showLibraryWindow() {
    if (!m_libraryWindow) {
        m_libraryWindow = m_libraryWindowFactory(*m_store, *m_restoreStore, *m_delegate);
        m_commands->install(m_libraryWindow->menuBar());
        connect(m_libraryWindow, &LibraryWindow::focusedValuesChanged, m_commands, &DemoAppCommands::refresh);
    }
    m_libraryWindow->show();
    m_libraryWindow->raise();
    m_libraryWindow->activateWindow();
}

bool PelkoVMApplication::canOpenWindow(const QString& id) const {
    return id == QLatin1String("main") || id == QLatin1String("settings") ||
           id == QLatin1String("restoreImages");
}

void PelkoVMApplication::openWindow(const QString& id) {
    if (id == QLatin1String("main")) {
        showLibraryWindow();
    } else if (id == QLatin1String("restoreImages")) {
        startLoadingRestoreImages();
        showRestoreImagesWindow(*m_restoreStore);
    } else if (id == QLatin1String("settings")) {
        // No updater here: the settings window leaves out its "Updates" row.
        auto& icon = AppIconAdapter::shared();
        showSettingsWindow(App2IPSWService::shared(),
                           IconModeAccess{[&icon] { return icon.iconMode(); },
                                          [&icon](DemoIconMode mode) { icon.setIconMode(mode); }});
    }
}

}  // namespace pelko::app
