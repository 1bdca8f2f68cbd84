/*
 * Runs a dbus-daemon as a child process and freezes it with signals. The constructor returns once
 * the daemon has printed its address, so clients can connect from then on. returnsWhileStopped
 * pairs the stop with a watchdog thread that continues the daemon if the work takes too long.
 */
#include "platform/notify/PrivateSessionBusTestSupport.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pelko::testing {

PrivateSessionBus::PrivateSessionBus() {
    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    // Without a fork the process QProcess knows is the daemon itself, so the signals reach it; the
    // address goes to standard output, read below.
    m_daemon.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
    m_daemon.setStandardInputFile(QProcess::nullDevice());
    m_daemon.start();
    if (!m_daemon.waitForStarted())
        throw std::runtime_error("dbus-daemon did not start: " + m_daemon.errorString().toStdString());
    while (!m_daemon.canReadLine())
        if (!m_daemon.waitForReadyRead(10000))
            throw std::runtime_error("dbus-daemon printed no address.");
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
    // A stopped process would not act on SIGTERM until continued.
    resume();
    m_daemon.terminate();
    if (!m_daemon.waitForFinished()) {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
}

void PrivateSessionBus::stop() const {
    ::kill(pid_t(m_daemon.processId()), SIGSTOP);
}

void PrivateSessionBus::resume() const {
    ::kill(pid_t(m_daemon.processId()), SIGCONT);
}

bool PrivateSessionBus::returnsWhileStopped(const std::function<void()>& work,
                                            std::chrono::seconds patience) const {
    std::mutex mutex;
    std::condition_variable cameBack;
    bool returned = false;
    bool resumed = false;
    stop();
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // If `work` is back before this wait begins, the predicate is already true and the wait
        // ends at once.
        if (!cameBack.wait_for(lock, patience, [&] { return returned; })) {
            resumed = true;
            resume();
        }
    });
    work();
    {
        const std::lock_guard lock(mutex);
        returned = true;
    }
    cameBack.notify_all();
    // After the join `resumed` can be read without the lock.
    watchdog.join();
    resume();
    return !resumed;
}

}  // namespace pelko::testing
