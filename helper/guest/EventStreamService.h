#pragma once
// The reader of the guest's event stream on port 5003: newline-delimited JSON events that say which
// guest files wait for the host, which ports listen, which application is in front and which web
// addresses the guest wants opened. It keeps one connection open, reconnecting two seconds after a
// loss, longer (doubling up to a limit) after each loss in a row that delivered no event, and publishes what
// it read on the main thread: each event replaces its property's whole value and notifies (even when the
// value repeats). After stop() the state stays empty.

#include "helper/guest/GuestConnectionHandle.h"
#include "helper/guest/GuestEvent.h"
#include "helper/guest/GuestForegroundApp.h"
#include "helper/guest/GuestPort.h"
#include "helper/guest/PelkoClient.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::helper {

class EventStreamService : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint32_t port = 5003;
    // A guest that sends a longer line without its line feed loses the connection, which is
    // made again as after any loss.
    static constexpr std::size_t maxLineBytes = 8u << 20;

    explicit EventStreamService(QObject* parent = nullptr)
        : EventStreamService(std::chrono::seconds(2), parent) {}
    // The longest wait between attempts, in retry intervals.
    static constexpr int maxRetryFactor = 32;

    // `retryInterval`: the wait after a failed or lost connection; tests shorten it.
    explicit EventStreamService(std::chrono::milliseconds retryInterval, QObject* parent = nullptr);
    // Ends an open connection; nothing it still delivers reaches anyone.
    ~EventStreamService() override;

    const std::vector<std::string>& queuedGuestFiles() const { return m_queuedGuestFiles; }
    std::size_t queuedGuestFileCount() const { return m_queuedGuestFiles.size(); }
    const std::vector<GuestPort>& detectedGuestPorts() const { return m_detectedGuestPorts; }
    const std::optional<GuestForegroundApp>& foregroundApp() const { return m_foregroundApp; }
    // The web addresses the guest asked the host to open that no holder has cleared yet, oldest
    // first.
    const std::vector<std::string>& pendingURLs() const { return m_pendingURLs; }

    // Keeps the client and (re)starts reading; returns at once.
    void start(std::shared_ptr<PelkoClient> client);
    // Ends the reading and its connection, drops the client and empties the four properties, in
    // the order files, ports, application, URLs. Events read after this are dropped.
    void stop();
    void clearPendingURLs();

signals:
    void queuedGuestFilesChanged();
    void detectedGuestPortsChanged();
    void foregroundAppChanged();
    void pendingURLsChanged();

private:
    struct Session;

    void connect(const std::shared_ptr<Session>& session);
    void onConnected(const std::shared_ptr<Session>& session,
                     platform::Result<platform::VirtioSocketConnection> result);
    void retryLater(const std::shared_ptr<Session>& session);
    void retire();
    // Blocking, on a utility thread: splits the stream into lines and hands each event on; whether
    // any event came.
    static bool readStream(const std::shared_ptr<Session>& session, const GuestConnectionHandle& connection);

    void setQueuedGuestFiles(std::vector<std::string> files);
    void setDetectedGuestPorts(std::vector<GuestPort> ports);
    void setForegroundApp(std::optional<GuestForegroundApp> app);
    void setPendingURLs(std::vector<std::string> urls);
    // The guest repeats every address it still holds in each announcement, and to each new
    // reader: only those beyond its previous announcement are new. New web addresses join the
    // pending ones; the others are refused and logged.
    void takeAnnouncedURLs(GuestEvent::URLs announced);

    const std::chrono::milliseconds m_retryInterval;
    // Connections in a row that failed or ended without an event; main thread only.
    int m_fruitlessAttempts = 0;
    std::vector<std::string> m_queuedGuestFiles;
    std::vector<GuestPort> m_detectedGuestPorts;
    std::optional<GuestForegroundApp> m_foregroundApp;
    std::vector<std::string> m_pendingURLs;
    // The guest's previous announcement, until stop.
    GuestEvent::URLs m_announcedURLs;
    std::shared_ptr<PelkoClient> m_client;
    std::shared_ptr<Session> m_session;
    std::shared_ptr<GuestConnectionHandle> m_connection;
};

}  // namespace pelko::helper
