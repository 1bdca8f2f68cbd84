#include "app/shell/App2VMSessionRegistry.h"

#include "app/shell/App2VMStore.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace pelko::app {

namespace {

platform::DistributedNotificationCenter* defaultCenterIfAny() {
    try {
        return &platform::DistributedNotificationCenter::defaultCenter();
    } catch (const platform::NotificationCenterError&) {
        return nullptr;
    }
}

// Sessions are QObjects that may be dropped from inside their own handlers: end them later.
void deleteSessionLater(App2VMRunSession* session) {
    session->deleteLater();
}

void applyToStore(App2VMStore& store, const App2VMRunSession::State& state, const QUuid& vmID,
                  const QString& bundleURL) {
    using Kind = App2VMRunSession::StateKind;
    switch (state.kind) {
        case Kind::idle:
        case Kind::stopped:
            store.reloadVM(bundleURL);
            break;
        case Kind::starting:
            store.updateStatus(vmID, RowStatus::starting);
            break;
        case Kind::running:
            store.updateStatus(vmID, RowStatus::running);
            break;
        case Kind::suspending:
            store.updateStatus(vmID, RowStatus::suspending);
            break;
        case Kind::stopping:
            store.updateStatus(vmID, RowStatus::stopping);
            break;
        case Kind::failed:
            store.updateStatus(vmID, RowStatus::error);
            store.setLastStartError(state.failureMessage);
            break;
    }
}

}  // namespace

App2VMSessionRegistry::App2VMSessionRegistry(RunSessionContext context) : m_context(std::move(context)) {}

App2VMSessionRegistry::~App2VMSessionRegistry() {
    for (auto& [key, session] : m_sessions)
        session->abandon();
}

App2VMSessionRegistry& App2VMSessionRegistry::shared() {
    static App2VMSessionRegistry registry(RunSessionContext{
        .mainBundle = kit::MainBundle::current(),
        .launchArguments = QCoreApplication::arguments(),
        .notificationCenter = defaultCenterIfAny(),
    });
    return registry;
}

App2VMSessionRegistry::SessionPointer App2VMSessionRegistry::makeSession(const QString& bundleURL) {
    return SessionPointer(new App2VMRunSession(bundleURL, *this, m_context), deleteSessionLater);
}

void App2VMSessionRegistry::startVM(const QString& bundleURL, App2VMStore* store, const QUuid& vmID,
                                    std::optional<qint64> runningPID, bool recovery) {
    const QString key = standardizedBundlePath(bundleURL);
    SessionPointer session;
    {
        std::lock_guard guard(m_lock);
        if (auto found = m_sessions.find(key); found != m_sessions.end())
            session = found->second;
    }
    if (!session) {
        session = makeSession(key);
        std::lock_guard guard(m_lock);
        m_sessions[key] = session;
    }
    // The store changes on a later turn of the main loop than the session, and not at all once
    // it is gone.
    session->onStateChange = [store = QPointer<App2VMStore>(store), vmID,
                              key](const App2VMRunSession::State& state) {
        if (!store)
            return;
        QTimer::singleShot(0, store.data(), [store, state, vmID, key] {
            if (store)
                applyToStore(*store, state, vmID, key);
        });
    };
    if (runningPID) {
        session->reconnectToRunningHelper(*runningPID);
        return;
    }
    // A helper of this session still holds the VM, whatever it is doing (suspending, waiting on
    // an alert on its way out): a second one would find the disk in use. Its window comes forward.
    if (session->holdsHelper()) {
        session->activateHelper();
        return;
    }
    // Its helper has just ended (killed, crashed) and the row still reads as it left it: the
    // start comes once the session has taken the end in.
    if (session->awaitsHelperEnd()) {
        session->startOnceHelperEnded(recovery);
        return;
    }
    session->setRecoveryBoot(recovery);
    const auto kind = session->state().kind;
    if (kind != App2VMRunSession::StateKind::starting && kind != App2VMRunSession::StateKind::running)
        session->start();
}

App2VMRunSession* App2VMSessionRegistry::session(const QString& bundlePath) const {
    std::lock_guard guard(m_lock);
    const auto found = m_sessions.find(bundlePath);
    return found == m_sessions.end() ? nullptr : found->second.get();
}

void App2VMSessionRegistry::setSession(const QString& bundlePath, App2VMRunSession* session) {
    auto pointer = session->shared_from_this();
    std::lock_guard guard(m_lock);
    m_sessions[bundlePath] = std::move(pointer);
}

void App2VMSessionRegistry::removeSession(const QString& bundlePath, App2VMRunSession* session) {
    SessionPointer removed;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_sessions.find(bundlePath);
        if (found == m_sessions.end() || found->second.get() != session)
            return;
        removed = std::move(found->second);
        m_sessions.erase(found);
    }
}

}  // namespace pelko::app
