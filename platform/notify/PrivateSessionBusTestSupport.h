#pragma once
// A session bus of a test's own: a dbus-daemon it starts, and stops (SIGSTOP) as a desktop's bus
// may stop answering, to show that nothing waits on it past its deadline.

#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>

namespace pelko::testing {

class PrivateSessionBus {
public:
    // Throws when no dbus-daemon starts.
    PrivateSessionBus();
    // Continues the daemon if it is stopped, then ends it.
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // What DBUS_SESSION_BUS_ADDRESS says for it.
    const QString& address() const { return m_address; }

    void stop() const;
    void resume() const;

    // Runs `work` with the bus stopped; true when `work` came back before the bus was continued.
    // The bus is continued `patience` after the stop, well before a D-Bus call's 25 s default
    // ends a wait, so that a `work` that waits for the bus gets its answer then, and fails.
    bool returnsWhileStopped(const std::function<void()>& work,
                             std::chrono::seconds patience = std::chrono::seconds(12)) const;

private:
    QProcess m_daemon;
    QString m_address;
};

}  // namespace pelko::testing
