// The loop runs on the main thread as a chain of callbacks: connect, greeting read and hang-up
// watch each hand one result back from their queue. A loop belongs to one start(); stop() or the
// next start() retires it, and a retired loop's late results only close what they opened.
#include "helper/guest/HealthCheckService.h"

#include "helper/guest/GuestConnectionLog.h"
#include "platform/files/DescriptorIO.h"
#include "platform/text/TerminalText.h"

#include <poll.h>

#include <cerrno>

namespace pelko::helper {

using kit::GuestToolsStatus;
using platform::DispatchQueue;
using platform::QualityOfService;
using Clock = std::chrono::steady_clock;

// Touched on the main thread only; background work carries it along untouched.
struct HealthCheckService::Loop {
    // Cleared when the loop is retired or the service destroyed. Callbacks share ownership of the
    // Loop and may outlive the service, so each one checks this pointer before using it.
    HealthCheckService* service;
    bool cancelled = false;
};

namespace {

// One read of the greeting; its content is not examined.
long readGreeting(const GuestConnectionHandle& connection) {
    // At most 511 of the 512 zeroed bytes are filled. The count alone goes back to onGreeting(),
    // where zero or less means that no greeting came.
    char buffer[512] = {};
    return static_cast<long>(platform::DescriptorIO::readSome(connection.fileDescriptor(), buffer, 511));
}

// Returns when the greeted connection hangs up, fails or ends; stray bytes are dropped.
void watchForHangup(const GuestConnectionHandle& connection, std::chrono::milliseconds interval) {
    const int fd = connection.fileDescriptor();
    for (;;) {
        pollfd entry{fd, POLLIN | POLLERR | POLLHUP, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(interval.count()));
        // A timeout only means the guest was quiet for one interval, and a signal means nothing at
        // all, so both wait again. The interval does not delay noticing a hang-up, because poll
        // returns as soon as one is there.
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0)
            return;
        // Looked at before reading, so a hang-up ends the watch even when unread bytes are still
        // queued.
        if (entry.revents & (POLLERR | POLLHUP)) {
            qCInfo(guestConnectionLog, "HealthCheck: connection hangup/error detected via poll");
            return;
        }
        char byte;
        // A peer that merely closes its sending side can show up as readable with nothing to read,
        // so a result of 0 ends the watch as an error does. Otherwise one byte is dropped and poll
        // is asked again.
        if (platform::DescriptorIO::readSome(fd, &byte, 1) <= 0)
            return;
    }
}

}  // namespace

HealthCheckService::HealthCheckService(Timing timing, QObject* parent) : QObject(parent), m_timing(timing) {}

HealthCheckService::~HealthCheckService() {
    // Queued callbacks still hold the Loop; with the pointer cleared they find no service and do
    // nothing to it.
    if (m_loop)
        m_loop->service = nullptr;
    // The deadline task captures `this` directly and has no Loop to check, so it must not be left
    // to run after destruction.
    if (m_deadlineTask)
        m_deadlineTask->cancel();
    if (m_connection)
        m_connection->shutdown();
}

// Emits on every call, even if the status is the same, so listeners may hear "connecting" again
// after each failed attempt. The member is stored first, so a slot that asks for the status sees
// the new one.
void HealthCheckService::setStatus(GuestToolsStatus status) {
    m_status = status;
    emit statusChanged(status);
}

void HealthCheckService::start(std::shared_ptr<PelkoClient> client) {
    m_client = std::move(client);
    setStatus(GuestToolsStatus::connecting);
    startNotFoundDeadline();
    if (m_loop) {
        m_loop->cancelled = true;
        m_loop->service = nullptr;
    }
    // A new object rather than a reset flag: callbacks of the earlier start() hold the old Loop,
    // which stays cancelled for good.
    auto loop = std::make_shared<Loop>(Loop{this});
    m_loop = loop;
    // The first attempt is queued instead of made here, so a stop() that comes before it runs
    // still prevents it.
    DispatchQueue::main().async([loop] {
        if (loop->service && !loop->cancelled)
            loop->service->attempt(loop);
    });
}

// The loop is retired before anything else is taken down, so results that arrive later cannot
// schedule another attempt. The connection is only shut down here; the background task's side
// closes it when its read or watch ends.
void HealthCheckService::stop() {
    if (m_loop) {
        m_loop->cancelled = true;
        m_loop->service = nullptr;
        m_loop.reset();
    }
    cancelNotFoundDeadline();
    if (m_connection) {
        m_connection->shutdown();
        m_connection.reset();
    }
    m_client.reset();
    m_notFoundDeadline.reset();
    setStatus(GuestToolsStatus::connecting);
}

void HealthCheckService::startNotFoundDeadline() {
    cancelNotFoundDeadline();
    // The moment is kept beside the task because they do different work: the task reports notFound
    // on time even during an attempt, while judgeFailure() uses the moment to keep later failures
    // at notFound.
    m_notFoundDeadline = Clock::now() + m_timing.notFoundTimeout;
    auto task = std::make_shared<platform::DispatchWorkItem>([this] {
        if (m_status != GuestToolsStatus::connected) {
            setStatus(GuestToolsStatus::notFound);
            qCInfo(guestConnectionLog, "HealthCheck: deadline reached — status set to notFound");
        }
    });
    m_deadlineTask = task;
    DispatchQueue::main().asyncAfter(m_timing.notFoundTimeout, task);
}

void HealthCheckService::cancelNotFoundDeadline() {
    if (m_deadlineTask) {
        m_deadlineTask->cancel();
        m_deadlineTask.reset();
    }
}

void HealthCheckService::attempt(const std::shared_ptr<Loop>& loop) {
    if (loop->cancelled || !m_client)
        return;
    qCInfo(guestConnectionLog, "HealthCheck: connecting to port %u...", port);
    // The callback holds the Loop and not `this`, since the service may be gone by the time the
    // connection result arrives.
    m_client->connectRaw(port, [loop](platform::Result<platform::VirtioSocketConnection> result) {
        // A retired loop's connection closes with the result.
        if (loop->service && !loop->cancelled)
            loop->service->onConnected(loop, std::move(result));
    });
}

void HealthCheckService::onConnected(const std::shared_ptr<Loop>& loop,
                                     platform::Result<platform::VirtioSocketConnection> result) {
    if (!result.ok()) {
        qCInfo(guestConnectionLog, "HealthCheck: connection failed: %s",
               platform::terminalSafeText(result.errorMessage()).c_str());
        judgeFailure();
        sleepThenAttempt(loop);
        return;
    }
    // Shared between the member, through which stop() can shut it down during the greeting read,
    // and the background tasks that use its descriptor.
    auto connection = std::make_shared<GuestConnectionHandle>(std::move(result).value());
    m_connection = connection;
    qCInfo(guestConnectionLog, "HealthCheck: connected, reading version (fd=%d)...",
           connection->fileDescriptor());
    // The read may block until the guest speaks, so it runs off the main thread; its count is
    // handed back there before any member is touched.
    DispatchQueue::global(QualityOfService::utility).async([loop, connection] {
        const long count = readGreeting(*connection);
        qCInfo(guestConnectionLog, "HealthCheck: version read n=%ld", count);
        DispatchQueue::main().async([loop, connection, count] {
            if (loop->service && !loop->cancelled)
                loop->service->onGreeting(loop, connection, count);
            else
                connection->close();
        });
    });
}

void HealthCheckService::onGreeting(const std::shared_ptr<Loop>& loop,
                                    const std::shared_ptr<GuestConnectionHandle>& connection, long count) {
    // Zero is the end of the stream and a negative count an error. A single byte is enough to
    // count as connected.
    if (count <= 0) {
        qCInfo(guestConnectionLog, "HealthCheck: version read failed, closing");
        connection->close();
        m_connection.reset();
        judgeFailure();
        sleepThenAttempt(loop);
        return;
    }
    qCInfo(guestConnectionLog, "HealthCheck: CONNECTED");
    // Both the task and the moment go before the status is told, so no deadline is pending while
    // connected; onLost() starts a new one.
    cancelNotFoundDeadline();
    m_notFoundDeadline.reset();
    setStatus(GuestToolsStatus::connected);
    // The interval is copied on the main thread, so the background watch reads no member of the
    // service.
    DispatchQueue::global(QualityOfService::utility)
        .async([loop, connection, interval = m_timing.hangupPollInterval] {
            watchForHangup(*connection, interval);
            qCInfo(guestConnectionLog, "HealthCheck: connection lost (EOF)");
            connection->close();
            DispatchQueue::main().async([loop] {
                if (loop->service && !loop->cancelled)
                    loop->service->onLost(loop);
            });
        });
}

void HealthCheckService::onLost(const std::shared_ptr<Loop>& loop) {
    m_connection.reset();
    // The deadline runs before the status is told, so whoever hears "connecting" also sees when
    // the guest will be given up on.
    startNotFoundDeadline();
    // Must come before judgeFailure(), which leaves a status of connected untouched unless the
    // deadline has passed.
    setStatus(GuestToolsStatus::connecting);
    judgeFailure();
    sleepThenAttempt(loop);
}

// With a timeout of 60 s, say, a failure at 58 s gives connecting and one at 61 s gives notFound.
// Attempts go on after that, so a guest that answers late still becomes connected.
void HealthCheckService::judgeFailure() {
    if (m_notFoundDeadline && Clock::now() >= *m_notFoundDeadline)
        setStatus(GuestToolsStatus::notFound);
    else if (m_status != GuestToolsStatus::connected)
        setStatus(GuestToolsStatus::connecting);
}

// The pause is the same after every failure and there is no limit on attempts; the chain ends when
// its loop is retired, which is checked once the pause is over.
void HealthCheckService::sleepThenAttempt(const std::shared_ptr<Loop>& loop) {
    DispatchQueue::main().asyncAfter(m_timing.retryInterval, [loop] {
        if (loop->service && !loop->cancelled)
            loop->service->attempt(loop);
    });
}

}  // namespace pelko::helper
