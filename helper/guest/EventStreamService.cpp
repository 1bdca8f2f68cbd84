// One session per start(): the reading thread and every callback carry it, and only a session that
// is still the service's own may change the published state. stop() retires the session, so what
// an old connection still delivers is dropped.
#include "helper/guest/EventStreamService.h"

#include "helper/guest/GuestConnectionLog.h"
#include "helper/guest/GuestEvent.h"
#include "platform/files/DescriptorIO.h"
#include "platform/text/TerminalText.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <map>
#include <string_view>

namespace pelko::helper {

using platform::DispatchQueue;
using platform::QualityOfService;

// Links one start() to its callbacks, which share ownership of it and so may outlive the service.
// A null service tells them on the main thread that they are out of date.
struct EventStreamService::Session {
    // Read and written on the main thread only.
    EventStreamService* service;
    // Also read by the reading thread, which stops handing on events once it is false.
    std::atomic<bool> active{true};
};

namespace {

// The guest's own log events are printed for the person at the terminal, not the system log.
Q_LOGGING_CATEGORY(guestConsole, "pelkovm.guest.stdout")

constexpr std::size_t readSize = 4096;

// The addresses of `current` beyond those of `previous`, each counted as often as it appears.
std::vector<std::string> newSince(const std::vector<std::string>& previous,
                                  const std::vector<std::string>& current) {
    // Counts how often each address may still be matched. With previous {a} and current {a, a, b},
    // the first a uses up the count, so the result is {a, b}. The keys are views into `previous`,
    // which outlives the map.
    std::map<std::string_view, int> seen;
    for (const auto& url : previous)
        ++seen[url];
    std::vector<std::string> fresh;
    for (const auto& url : current) {
        if (const auto found = seen.find(url); found != seen.end() && found->second > 0)
            --found->second;
        else
            fresh.push_back(url);
    }
    return fresh;
}

}  // namespace

EventStreamService::EventStreamService(std::chrono::milliseconds retryInterval, QObject* parent)
    : QObject(parent), m_retryInterval(retryInterval) {}

EventStreamService::~EventStreamService() {
    retire();
}

// Cuts the service off from its session and connection; must run on the main thread, where
// session->service is read. Does nothing when both are already gone.
void EventStreamService::retire() {
    if (m_session) {
        m_session->active = false;
        m_session->service = nullptr;
        m_session.reset();
    }
    if (m_connection) {
        // Shuts the socket down but leaves closing to the reading thread: that wakes its blocked
        // read, while the descriptor's number cannot be reused under it.
        m_connection->shutdown();
        m_connection.reset();
    }
}

// Keeps the published state and the last announced addresses, so after a restart without stop() a
// repeated list of addresses does not become pending again.
void EventStreamService::start(std::shared_ptr<PelkoClient> client) {
    m_client = std::move(client);
    retire();
    auto session = std::make_shared<Session>();
    session->service = this;
    m_session = session;
    // Connecting waits for the main queue's next turn; a stop() or a second start() before then
    // leaves this task with a null service and it does nothing.
    DispatchQueue::main().async([session] {
        if (session->service)
            session->service->connect(session);
    });
}

void EventStreamService::stop() {
    // Must come first, so that events still queued on the main thread cannot refill what is
    // cleared below.
    retire();
    m_client.reset();
    setQueuedGuestFiles({});
    setDetectedGuestPorts({});
    setForegroundApp(std::nullopt);
    // Forgetting the last announcement makes the first list after the next start() count as
    // entirely new.
    m_announcedURLs = {};
    setPendingURLs({});
}

// Leaves m_announcedURLs alone, so a guest that repeats its current list does not bring the
// cleared addresses back.
void EventStreamService::clearPendingURLs() {
    setPendingURLs({});
}

void EventStreamService::connect(const std::shared_ptr<Session>& session) {
    if (!m_client)
        return;
    qCInfo(guestConnectionLog, "EventStream: connecting to port %u...", port);
    // The callback reads session->service, so it has to arrive on the main thread.
    m_client->connectRaw(port, [session](platform::Result<platform::VirtioSocketConnection> result) {
        // A retired session's connection closes with the result.
        if (session->service)
            session->service->onConnected(session, std::move(result));
    });
}

void EventStreamService::onConnected(const std::shared_ptr<Session>& session,
                                     platform::Result<platform::VirtioSocketConnection> result) {
    if (!result.ok()) {
        qCInfo(guestConnectionLog, "EventStream: connection failed: %s",
               platform::terminalSafeText(result.errorMessage()).c_str());
        retryLater(session);
        return;
    }
    // Shared between the service, which may shut it down, and the reading thread, which closes it.
    auto connection = std::make_shared<GuestConnectionHandle>(std::move(result).value());
    m_connection = connection;
    qCInfo(guestConnectionLog, "EventStream: connected (fd=%d), reading NDJSON lines...",
           connection->fileDescriptor());
    // The read loop blocks its thread for as long as the connection lasts. It captures the session
    // and the connection but not the service, which may be destroyed meanwhile.
    DispatchQueue::global(QualityOfService::utility).async([session, connection] {
        const bool delivered = readStream(session, *connection);
        qCInfo(guestConnectionLog, "EventStream: connection lost (EOF)");
        connection->close();
        DispatchQueue::main().async([session, connection, delivered] {
            if (!session->service)
                return;
            if (session->service->m_connection == connection)
                session->service->m_connection.reset();
            // A connection that delivered at least one event brings the next delay back to the
            // plain retry interval.
            if (delivered)
                session->service->m_fruitlessAttempts = 0;
            session->service->retryLater(session);
        });
    });
}

void EventStreamService::retryLater(const std::shared_ptr<Session>& session) {
    // A guest that keeps failing the same way (a line it always cuts short, an agent that closes
    // at once) is asked less and less often.
    const int factor = 1 << std::min(m_fruitlessAttempts, std::countr_zero(unsigned(maxRetryFactor)));
    ++m_fruitlessAttempts;
    // Retiring the session does not cancel this timer; it fires and finds the service null.
    DispatchQueue::main().asyncAfter(m_retryInterval * factor, [session] {
        if (session->service)
            session->service->connect(session);
    });
}

// Reads lines until the connection ends, the session is retired or a line grows too long. Returns
// whether at least one line parsed as an event, which decides about the retry delay. Runs off the
// main thread, so it changes the service's state only through tasks posted there.
bool EventStreamService::readStream(const std::shared_ptr<Session>& session,
                                    const GuestConnectionHandle& connection) {
    const int fd = connection.fileDescriptor();
    bool delivered = false;
    std::string buffer;
    // Where the search for a line feed resumes, so that an unfinished line is not searched again
    // with every chunk.
    std::size_t scanned = 0;
    char chunk[readSize];
    for (;;) {
        const ssize_t count = platform::DescriptorIO::readSome(fd, chunk, sizeof chunk);
        // What is left in the buffer is a last line without its line feed: never applied.
        if (count <= 0 || !session->active)
            return delivered;
        buffer.append(chunk, static_cast<std::size_t>(count));
        std::size_t start = 0;
        // Suppose 3 bytes of a line are left over and 5 more arrive, the fourth being the line
        // feed: the search starts at 3, finds it at 6, and the line is bytes 0 to 5. One byte
        // remains, and scanned becomes 1 after the erase.
        for (std::size_t end; (end = buffer.find('\n', scanned)) != std::string::npos; scanned = start) {
            const auto event = GuestEvent::parse(std::string_view(buffer).substr(start, end - start));
            // Moves past the line before the checks below, so a line that does not parse is
            // skipped and the stream goes on.
            start = end + 1;
            if (!event)
                continue;
            delivered = true;
            if (const auto* log = std::get_if<GuestEvent::Log>(&event->change)) {
                qCInfo(guestConsole).noquote()
                    << QString::fromStdString("[Guest] " + platform::terminalSafeText(log->message));
                continue;
            }
            // The change is copied because the event ends with this iteration. The service is
            // looked up only on the main thread, since the session may be retired while the task
            // is queued.
            DispatchQueue::main().async([session, change = event->change] {
                auto* service = session->service;
                if (!service)
                    return;
                std::visit(
                    [service](const auto& value) {
                        using T = std::decay_t<decltype(value)>;
                        if constexpr (std::is_same_v<T, GuestEvent::Files>)
                            service->setQueuedGuestFiles(value.files);
                        else if constexpr (std::is_same_v<T, GuestEvent::URLs>)
                            service->takeAnnouncedURLs(value);
                        else if constexpr (std::is_same_v<T, GuestEvent::Ports>)
                            service->setDetectedGuestPorts(value.ports);
                        else if constexpr (std::is_same_v<T, GuestEvent::App>)
                            service->setForegroundApp(value.app);
                    },
                    change);
            });
        }
        // Finished lines are removed once per chunk instead of one by one, which moves the
        // remaining bytes only once.
        buffer.erase(0, start);
        scanned = buffer.size();
        // Measures just the unfinished rest, so the buffer never holds more than maxLineBytes plus
        // one chunk. The caller treats this return like a lost connection and tries again later.
        if (buffer.size() > maxLineBytes) {
            qCInfo(guestConnectionLog,
                   "EventStream: a line is longer than %zu bytes; dropping the connection", maxLineBytes);
            return delivered;
        }
    }
}

// Replaces the whole list and emits even when nothing differs; the setters for ports, app and
// pending addresses do the same.
void EventStreamService::setQueuedGuestFiles(std::vector<std::string> files) {
    m_queuedGuestFiles = std::move(files);
    emit queuedGuestFilesChanged();
}

void EventStreamService::setDetectedGuestPorts(std::vector<GuestPort> ports) {
    m_detectedGuestPorts = std::move(ports);
    emit detectedGuestPortsChanged();
}

void EventStreamService::setForegroundApp(std::optional<GuestForegroundApp> app) {
    m_foregroundApp = std::move(app);
    emit foregroundAppChanged();
}

// Compares each announcement with the one before it, so a repeated list adds nothing. An address
// that drops out and later returns counts as new: lists of {a}, {} and {a} make it pending twice.
void EventStreamService::takeAnnouncedURLs(GuestEvent::URLs announced) {
    for (const auto& url : newSince(m_announcedURLs.refused, announced.refused))
        qCInfo(guestConnectionLog, "EventStream: Refused to open guest address that is not http or https: %s",
               platform::terminalSafeText(url).c_str());
    // Has to be worked out before the next line overwrites the previous announcement.
    auto fresh = newSince(m_announcedURLs.urls, announced.urls);
    m_announcedURLs = std::move(announced);
    if (fresh.empty())
        return;
    // Appends, so addresses that are still pending from earlier announcements are kept.
    m_pendingURLs.insert(m_pendingURLs.end(), std::make_move_iterator(fresh.begin()),
                         std::make_move_iterator(fresh.end()));
    emit pendingURLsChanged();
}

void EventStreamService::setPendingURLs(std::vector<std::string> urls) {
    m_pendingURLs = std::move(urls);
    emit pendingURLsChanged();
}

}  // namespace pelko::helper
