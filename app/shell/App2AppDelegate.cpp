/*
 * Takes bundle paths opened with the application, standardizes them and hands them to the library
 * store, which reads the bundles before their VMs are started or their helpers activated. Paths go
 * to the store when one is set and otherwise wait in a list that setSharedStore drains. Both
 * routes pass through a zero timer, so the work begins from the event loop and not inside the
 * caller, and both timers recheck the delegate and the store. Starting itself belongs to the
 * session registry; this code picks which VMs get that far.
 */
#include "app/shell/App2AppDelegate.h"

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/AppIconAdapter.h"
#include "app/shell/ShellLog.h"
#include "app/shell/SoftwareUpdater.h"
#include "kit/bundle/PathStandardization.h"

#include <QTimer>

namespace pelko::app {

namespace {

// Does not own the delegate, and is null until setCurrent is called.
App2AppDelegate* currentDelegate = nullptr;

// A string array as it describes itself: ["/a", "/b"].
QString describe(const QStringList& paths) {
    QStringList quoted;
    for (const QString& path : paths)
        quoted << QLatin1Char('"') + path + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

App2AppDelegate::App2AppDelegate(SoftwareUpdater* updater, QObject* parent)
    : QObject(parent), m_updater(updater) {}

App2AppDelegate* App2AppDelegate::current() {
    return currentDelegate;
}

void App2AppDelegate::setCurrent(App2AppDelegate* delegate) {
    currentDelegate = delegate;
}

void App2AppDelegate::applicationDidFinishLaunching() {
    AppIconAdapter::shared().configure();
    if (m_updater && m_updater->automaticallyChecksForUpdates())
        m_updater->checkForUpdatesInBackground();
}

void App2AppDelegate::openFiles(const QStringList& paths) {
    systemLog(QStringLiteral("[App2AppDelegate] openFiles called with %1 files: %2")
                  .arg(paths.size())
                  .arg(describe(paths)));
    // Standardized before they are queued or dispatched, because the store's rows are keyed by
    // that form.
    QStringList urls;
    for (const QString& path : paths)
        urls << QString::fromStdString(kit::standardizedPath(path.toStdString()));
    if (m_sharedStore) {
        systemLog(QStringLiteral("[App2AppDelegate] store available, dispatching immediately"));
        // The store is the timer's context object, so Qt drops the call if the store is destroyed
        // first; the pointers cover the delegate as well. The paths are copied, as the caller's
        // list may be gone by then.
        QTimer::singleShot(0, m_sharedStore.data(), [self = QPointer(this), store = m_sharedStore, urls] {
            if (self && store)
                self->addThenLaunchOrFocus(urls, *store);
        });
        return;
    }
    systemLog(QStringLiteral("[App2AppDelegate] store nil, queuing %1 pending URLs").arg(urls.size()));
    // Appended, so that bundles from several calls keep their order of arrival.
    m_pendingURLs += urls;
}

void App2AppDelegate::setSharedStore(App2VMStore* store) {
    m_sharedStore = store;
    systemLog(QStringLiteral("[App2AppDelegate] sharedStore set: ") +
              (store ? QStringLiteral("true") : QStringLiteral("false")));
    // A null store leaves the waiting paths queued for the next one.
    if (store)
        flushPending(*store);
}

void App2AppDelegate::flushPending(App2VMStore& store) {
    if (m_pendingURLs.isEmpty())
        return;
    systemLog(QStringLiteral("[App2AppDelegate] flushPending: %1 URLs").arg(m_pendingURLs.size()));
    // Emptied before the work is scheduled, so a second hand-over before the timer fires finds
    // nothing and the bundles are not opened twice.
    const QStringList urls = std::exchange(m_pendingURLs, {});
    QTimer::singleShot(0, &store, [self = QPointer(this), store = QPointer<App2VMStore>(&store), urls] {
        if (self && store)
            self->addThenLaunchOrFocus(urls, *store);
    });
}

void App2AppDelegate::addThenLaunchOrFocus(const QStringList& paths, App2VMStore& store) {
    // The rows are there once the bundles are read, which happens off the main thread.
    store.addBundles(paths, [self = QPointer(this), paths, &store](const QStringList& failures) {
        // Failures are reported if the delegate still lives, while the launch does not need it.
        // The launch gets the full list of paths, and one without a row is passed over there.
        if (self && !failures.isEmpty())
            emit self->bundlesNotOpened(failures);
        launchOrFocusVMs(paths, store);
    });
}

void App2AppDelegate::launchOrFocusVMs(const QStringList& paths, App2VMStore& store) {
    // A path that fails a check is skipped by itself, so it does not hold up the ones after it.
    for (const QString& path : paths) {
        const std::string text = path.toStdString();
        // Compared in lower case, so "Upper.PELKOVM" passes as "Busy.PelkoVM" does.
        if (QString::fromStdString(kit::pathExtension(text)).toLower() != QLatin1String("pelkovm")) {
            systemLog(QStringLiteral("[App2AppDelegate] skipping non-pelkovm: ") +
                      QString::fromStdString(kit::lastPathComponent(text)));
            continue;
        }
        const auto vm = store.vm(path);
        if (!vm) {
            systemLog(QStringLiteral("[App2AppDelegate] vm(for:) returned nil for: ") + path);
            continue;
        }
        if (!vm->installed) {
            systemLog(QStringLiteral("[App2AppDelegate] skipping, needsInstall: ") + vm->name);
            continue;
        }
        systemLog(QStringLiteral("[App2AppDelegate] VM '%1' status='%2'").arg(vm->name, vm->status));
        const QString status = vm->status.toLower();
        // Matched by part, as a status can hold more than the bare word: "Running (PID 4242)"
        // counts as running.
        if (status.contains(QLatin1String("running")) || status.contains(QLatin1String("starting"))) {
            systemLog(QStringLiteral("[App2AppDelegate] activating helper for '%1'").arg(vm->name));
            // A row can say running while the registry has no session for it; then nothing is
            // activated, and nothing is started either.
            if (auto* session = store.registry().session(standardizedBundlePath(vm->bundlePath)))
                session->activateHelper();
            continue;
        }
        systemLog(QStringLiteral("[App2AppDelegate] launching VM '%1'").arg(vm->name));
        store.registry().startVM(vm->bundlePath, &store, vm->id, std::nullopt, false);
    }
}

}  // namespace pelko::app
