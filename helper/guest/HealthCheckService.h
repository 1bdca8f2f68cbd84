#pragma once
// Whether the guest agent runs: one long-lived connection to its presence port 5002. The agent
// greets and keeps the connection open while it runs; the monitor publishes connecting, connected
// or notFound (no greeting for two minutes), reconnecting two seconds after every failure or loss.
// Everything it learns becomes `status` (changed on the main thread) and log lines; it never fails.

#include "helper/guest/GuestConnectionHandle.h"
#include "helper/guest/PelkoClient.h"
#include "kit/protocol/GuestToolsStatus.h"
#include "platform/dispatch/DispatchQueue.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace pelko::helper {

class HealthCheckService : public QObject {
    Q_OBJECT

public:
    // The waits of the monitor; tests shorten them.
    struct Timing {
        // Between a failed or lost connection and the next attempt.
        std::chrono::milliseconds retryInterval{2000};
        // Without a greeting for this long after start or a loss, the agent counts as not found.
        std::chrono::milliseconds notFoundTimeout{120000};
        // How often the watch over a greeted connection wakes when nothing happens.
        std::chrono::milliseconds hangupPollInterval{5000};
    };

    static constexpr std::uint32_t port = 5002;

    explicit HealthCheckService(QObject* parent = nullptr) : HealthCheckService(Timing{}, parent) {}
    explicit HealthCheckService(Timing timing, QObject* parent = nullptr);
    // Ends an open connection; a read under way finishes on its own.
    ~HealthCheckService() override;

    kit::GuestToolsStatus status() const { return m_status; }
    bool isConnected() const { return m_status == kit::GuestToolsStatus::connected; }
    std::optional<std::chrono::steady_clock::time_point> notFoundDeadline() const {
        return m_notFoundDeadline;
    }

    // Keeps the client, reports connecting, arms the not-found deadline and (re)starts the loop.
    void start(std::shared_ptr<PelkoClient> client);
    // Ends the loop and the open connection, drops the client and the deadline; connecting.
    void stop();

signals:
    // Each time `status` is set, on the main thread.
    void statusChanged(pelko::kit::GuestToolsStatus status);

private:
    struct Loop;

    void setStatus(kit::GuestToolsStatus status);
    void startNotFoundDeadline();
    void cancelNotFoundDeadline();
    void attempt(const std::shared_ptr<Loop>& loop);
    void onConnected(const std::shared_ptr<Loop>& loop,
                     platform::Result<platform::VirtioSocketConnection> result);
    void onGreeting(const std::shared_ptr<Loop>& loop,
                    const std::shared_ptr<GuestConnectionHandle>& connection, long count);
    void onLost(const std::shared_ptr<Loop>& loop);
    void judgeFailure();
    void sleepThenAttempt(const std::shared_ptr<Loop>& loop);

    const Timing m_timing;
    kit::GuestToolsStatus m_status = kit::GuestToolsStatus::connecting;
    std::shared_ptr<PelkoClient> m_client;
    std::shared_ptr<Loop> m_loop;
    std::optional<std::chrono::steady_clock::time_point> m_notFoundDeadline;
    std::shared_ptr<platform::DispatchWorkItem> m_deadlineTask;
    std::shared_ptr<GuestConnectionHandle> m_connection;
};

}  // namespace pelko::helper
