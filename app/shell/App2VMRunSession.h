#pragma once
// One VM started from the main application: prepares the helper copy inside the bundle, launches
// it as a process of its own, follows the state it posts on the session bus and sends it the
// Suspend, Shut Down and Terminate commands. The helper is held by a pidfd, so a helper that ends
// without a word (a crash, kill -9) is noticed too.

#include "app/shell/HelperNotificationNames.h"
#include "kit/bundle/MainBundle.h"
#include "kit/bundle/VMHelperBundleManager.h"
#include "platform/notify/DistributedNotificationCenter.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace pelko::app {

class App2VMSessionRegistry;
class HelperProcess;

// What a session needs of the world, so that tests can give it their own.
struct RunSessionContext {
    kit::MainBundle mainBundle = kit::MainBundle::current();                // where the helper is copied from
    QStringList launchArguments{};                                          // the application's arguments
    platform::DistributedNotificationCenter* notificationCenter = nullptr;  // none: no bus
};

class App2VMRunSession : public QObject, public std::enable_shared_from_this<App2VMRunSession> {
    Q_OBJECT
public:
    enum class StateKind { idle, starting, running, suspending, stopping, stopped, failed };
    struct State {
        StateKind kind = StateKind::idle;
        QString failureMessage{};  // only for failed
        static State failed(const QString& message) { return {StateKind::failed, message}; }
        bool operator==(const State&) const = default;
    };

    App2VMRunSession(const QString& bundleURL, App2VMSessionRegistry& registry,
                     const RunSessionContext& context);
    ~App2VMRunSession() override;

    State state() const { return m_state; }
    QString statusText() const { return m_statusText; }
    const QString& bundleURL() const { return m_bundleURL; }
    bool recoveryBoot() const { return m_recoveryBoot; }
    void setRecoveryBoot(bool recovery) { m_recoveryBoot = recovery; }
    // The helper this session controls, or none.
    HelperProcess* helperProcess() const { return m_helperProcess.get(); }
    // Called after every state change; set by the registry.
    std::function<void(const State&)> onStateChange;

    void start();
    void suspendIfNeeded();
    void requestShutDown();
    void terminate();
    // Asks the helper to bring its window forward.
    void activateHelper();
    // Whether a helper process of this session still runs (and so holds the VM), in whatever
    // state, its last moments after posting "stopped" included.
    bool holdsHelper() const;
    // Whether this session's helper has ended but the session has yet to take its end in (what
    // it posted last may still be on its way): the row still reads as the helper left it.
    bool awaitsHelperEnd() const;
    // A start asked for meanwhile: it begins once the end is taken in, rather than being lost
    // to a state that still reads as running. A failure the helper posted on its way out answers
    // it instead.
    void startOnceHelperEnded(bool recovery);
    // Takes over a helper that already runs this VM; only a process of this user running this
    // bundle's helper copy and holding this VM's disk open is taken.
    void reconnectToRunningHelper(qint64 pid);

    // The registry goes away (the application quits): the helper keeps running, unobserved.
    void abandon();

    // One state notification from the session's helper (the sender already checked).
    void handleHelperStateChange(const QVariantMap& userInfo);

    // The status text of each state.
    static QString statusText(const State& state);

signals:
    void stateChanged();

private:
    void launchHelperApp();
    void launchCopiedHelper(const std::filesystem::path& helperCopy);
    void transition(const State& state, const std::optional<QString>& message = std::nullopt);
    void observeHelperState();
    void stopObservingHelperState();
    void holdHelper(std::unique_ptr<HelperProcess> helper);
    bool isFromHelper(const platform::DistributedNotification& notification);
    void helperEnded(HelperProcess* helper);
    void endFailedHelper();
    // The helper has ended: the session lets go of it, reads as stopped, and starts again when a
    // start was asked for meanwhile.
    void concludeEndedHelper();
    void cleanupHelper();
    void post(HelperNotification kind) const;
    std::optional<QString> uiTestingForcedStartErrorMessage() const;
    QString name() const;

    QString m_bundleURL;
    App2VMSessionRegistry* m_registry;
    RunSessionContext m_context;
    kit::VMHelperBundleManager m_helperBundleManager;
    State m_state;
    QString m_statusText;
    bool m_recoveryBoot = false;
    bool m_preparingHelper = false;
    std::unique_ptr<HelperProcess, void (*)(HelperProcess*)> m_helperProcess;
    QString m_helperBusName;           // the helper's connection, once a post of its was checked
    bool m_helperSaidStopped = false;  // the helper posted "stopped" and is on its way out
    std::optional<bool> m_startOnceEnded;  // a start asked for after the helper ended: its recovery flag
    std::optional<platform::DistributedNotificationCenter::ObserverToken> m_helperStateObserver;
};

}  // namespace pelko::app
