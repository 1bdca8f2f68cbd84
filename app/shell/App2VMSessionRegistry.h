#pragma once
// The application's table of run sessions, one per VM bundle, keyed by the standardized bundle
// path, and the start road that connects a session to a row of the library.

#include "app/shell/App2VMRunSession.h"

#include <QString>
#include <QUuid>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace pelko::app {

class App2VMStore;

class App2VMSessionRegistry {
public:
    explicit App2VMSessionRegistry(RunSessionContext context);
    ~App2VMSessionRegistry();
    App2VMSessionRegistry(const App2VMSessionRegistry&) = delete;
    App2VMSessionRegistry& operator=(const App2VMSessionRegistry&) = delete;
    // The application's one registry, over the default notification center (none without a bus).
    static App2VMSessionRegistry& shared();

    // Finds or makes the session of the bundle, routes its state changes into row `vmID` of
    // `store`, then reconnects it to the helper `runningPID` or starts it (unless it is starting
    // or running already); while a helper process of the session still runs, that helper is
    // brought forward instead.
    void startVM(const QString& bundleURL, App2VMStore* store, const QUuid& vmID,
                 std::optional<qint64> runningPID, bool recovery);
    App2VMRunSession* session(const QString& bundlePath) const;

    // For sessions: a session that posts "running" or reconnects takes the key; one that cleans
    // up leaves it (only when it still holds the key).
    void setSession(const QString& bundlePath, App2VMRunSession* session);
    void removeSession(const QString& bundlePath, App2VMRunSession* session);

private:
    using SessionPointer = std::shared_ptr<App2VMRunSession>;
    SessionPointer makeSession(const QString& bundleURL);

    RunSessionContext m_context;
    mutable std::mutex m_lock;
    std::map<QString, SessionPointer> m_sessions;
};

}  // namespace pelko::app
