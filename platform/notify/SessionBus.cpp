#include "platform/notify/SessionBus.h"

#include "platform/settings/UserDefaults.h"

#include <QDBusConnectionInterface>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace pelko::platform {

namespace {

// Named so that no connection of QtDBus's is found by it: it is never connected.
const QString absentConnectionName = QStringLiteral("pelko_session_bus_did_not_answer");

// QtDBus connects holding the lock that every connection object of the process takes, and waits
// for a bus that does not greet it without end: the first connection is made on a thread of its
// own, and while that thread still waits nothing of QtDBus is touched again, the stand-in for
// the missing connection included, which is made before.
struct ConnectionAttempt {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<QDBusConnection> connection;
    // Whether the connection came by the deadline: decided once, so that a connection that comes
    // later is never handed out beside the answers already given without it.
    bool inTime = false;
    const QDBusConnection absent{absentConnectionName};
};

std::atomic<ConnectionAttempt*> begun{nullptr};

ConnectionAttempt& attempt() {
    static auto* started = [] {
        auto* attempt = new ConnectionAttempt;
        begun = attempt;
        std::thread([attempt] {
            QDBusConnection connection = QDBusConnection::sessionBus();
            boundBusInterfaceCalls(connection);
            const std::lock_guard lock(attempt->mutex);
            attempt->connection = connection;
            attempt->finished.notify_all();
        }).detach();
        std::unique_lock lock(attempt->mutex);
        attempt->inTime = attempt->finished.wait_for(lock, std::chrono::milliseconds(sessionBusTimeoutMs),
                                                     [attempt] { return attempt->connection.has_value(); });
        return attempt;
    }();
    return *started;
}

}  // namespace

QDBusConnection sessionBus() {
    auto& connecting = attempt();
    const std::lock_guard lock(connecting.mutex);
    if (connecting.inTime)
        return *connecting.connection;
    return connecting.absent;
}

bool sessionBusConnectionHangs() {
    auto* connecting = begun.load();
    if (!connecting)
        return false;
    const std::lock_guard lock(connecting->mutex);
    return !connecting->connection;
}

void exitAtOnceIfTheSessionBusHangs(int status) {
    if (!sessionBusConnectionHangs())
        return;
    UserDefaults::standard().synchronize();
    std::fflush(nullptr);
    std::_Exit(status);
}

QString sessionBusError() {
    auto& connecting = attempt();
    const std::lock_guard lock(connecting.mutex);
    if (!connecting.inTime)
        return QStringLiteral("it did not answer within %1 s.").arg(sessionBusTimeoutMs / 1000);
    return connecting.connection->lastError().message();
}

void boundBusInterfaceCalls(const QDBusConnection& connection) {
    if (auto* bus = connection.interface())
        bus->setTimeout(sessionBusTimeoutMs);
}

}  // namespace pelko::platform
