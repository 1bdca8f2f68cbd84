// Every connection lives on the loop thread: its request is read and its reply written where the
// bytes or the room are there, at most a bounded piece per wake so that a large body never holds up
// the other connections, and its descriptor is watched only while it waits for them; it is left
// alone while the router answers. A sweep on the same thread closes connections that stopped
// making progress.
#include "helper/runtime/HostAPIServer.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HostAPIRequestReader.h"
#include "helper/runtime/HostAPIService.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/text/ByteText.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

namespace pelko::helper {
namespace {

using Clock = std::chrono::steady_clock;

// How often idle connections are looked for, and how long accepting rests after the process ran
// out of descriptors or memory (the waiting clients stay in the backlog meanwhile).
constexpr auto sweepPeriod = std::chrono::milliseconds(100);
constexpr std::size_t readSize = 256 * 1024;
// What one connection may move in one wake of the loop before the others get their turn: a large
// body goes on at the next wake, as its descriptor is still ready.
constexpr std::size_t bytesPerWake = 1024 * 1024;
// Descriptors kept for everything else the helper opens.
constexpr rlim_t reservedDescriptors = 256;

// The socket lets its user run commands in the guest, so nobody else may use it.
bool peerIsOwnUser(int fileDescriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fileDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    static const uid_t ownUser = ::geteuid();
    return credentials.uid == ownUser;
}

std::size_t connectionLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return HostAPIService::maxConnections;
    const rlim_t room =
        limit.rlim_cur > 2 * reservedDescriptors ? limit.rlim_cur - reservedDescriptors : limit.rlim_cur / 2;
    return std::min<std::size_t>(HostAPIService::maxConnections, std::max<rlim_t>(room, 1));
}

QString errnoText(const char* what, int error) {
    return QStringLiteral("HostAPIService: %1: errno %2").arg(QString::fromLatin1(what)).arg(error);
}

}  // namespace

struct HostAPIServer::Connection {
    enum class Phase { reading, relaying, routing, writing };

    platform::UniqueFd fd;
    std::shared_ptr<HostAPIServer> server;
    Phase phase = Phase::reading;
    HostAPIRequestReader reader;
    bool receivedAny = false;
    bool roadAsked = false;
    // While the request's bytes go through without being collected.
    std::shared_ptr<HostAPIRelay> relay;
    // The reply's header block and body are sent one after the other, never joined into a copy.
    std::string replyHead;
    std::string replyBody;
    std::size_t written = 0;
    // Whether the loop watches the descriptor, and for what: only while the connection waits for
    // its client, or for its own next turn.
    bool watched = false;
    std::uint32_t watchedFor = 0;
    Clock::time_point lastProgress = Clock::now();
};

// Loop-thread state shared by every server of the process.
struct HostAPIServer::Loop {
    platform::EventLoop events{"HostAPIService"};
    std::unordered_map<int, std::shared_ptr<Connection>> connections;
    // Servers that rest from accepting, and when they go on.
    std::vector<std::shared_ptr<HostAPIServer>> paused;
    Clock::time_point resumeAt;
    std::vector<char> buffer = std::vector<char>(readSize);
    const std::size_t limit = connectionLimit();

    static Loop* get() {
        // Made once and kept for the process; when its thread cannot start, nothing is served.
        static Loop* const loop = []() -> Loop* {
            try {
                auto* made = new Loop;
                made->events.run([made] { made->events.every(sweepPeriod, [] { sweep(); }); });
                return made;
            } catch (const std::exception& error) {
                helperLog(QStringLiteral("HostAPIService: Failed to start its event loop: %1")
                              .arg(platform::textOfBytes(error.what())));
                return nullptr;
            }
        }();
        return loop;
    }
};

HostAPIServer::HostAPIServer(int listeningSocket, Router router, Streamer streamer)
    : m_listeningSocket(listeningSocket), m_router(std::move(router)), m_streamer(std::move(streamer)) {}

std::shared_ptr<HostAPIServer> HostAPIServer::start(int listeningSocket, Router router, Streamer streamer) {
    Loop* const loop = Loop::get();
    if (!loop)
        return nullptr;
    std::shared_ptr<HostAPIServer> server(
        new HostAPIServer(listeningSocket, std::move(router), std::move(streamer)));
    int error = 0;
    loop->events.run([&] {
        if (!server->watchListeningSocket())
            error = errno;
    });
    if (error != 0) {
        helperLog(errnoText("Failed to watch the socket", error));
        return nullptr;
    }
    return server;
}

bool HostAPIServer::watchListeningSocket() {
    const std::weak_ptr<HostAPIServer> weak = weak_from_this();
    return Loop::get()->events.watch(m_listeningSocket, EPOLLIN, [weak](std::uint32_t) {
        if (const auto alive = weak.lock())
            alive->acceptAll();
    });
}

void HostAPIServer::stop() {
    Loop* const loop = Loop::get();
    loop->events.run([&] {
        m_accepting = false;
        loop->events.unwatch(m_listeningSocket);
        std::erase_if(loop->paused, [this](const auto& paused) { return paused.get() == this; });
    });
}

void HostAPIServer::acceptAll() {
    Loop* const loop = Loop::get();
    while (m_accepting) {
        platform::UniqueFd accepted(
            ::accept4(m_listeningSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: rest, leaving the clients waiting in the backlog.
            helperLog(errnoText("Failed to accept", error));
            loop->events.unwatch(m_listeningSocket);
            loop->paused.push_back(shared_from_this());
            loop->resumeAt = Clock::now() + sweepPeriod;
            return;
        }
        if (!peerIsOwnUser(accepted.get()))
            continue;
        if (loop->connections.size() >= loop->limit) {
            // Best effort: so short a reply fits an empty socket buffer.
            const auto response =
                HostAPIResponse::refusal(503, "Service Unavailable", "Too many connections");
            const std::string bytes = response.headerBlock() + response.body;
            [[maybe_unused]] const auto sent =
                ::send(accepted.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(accepted.get(), SHUT_WR);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        const int fd = accepted.get();
        connection->fd = std::move(accepted);
        connection->server = shared_from_this();
        loop->connections.emplace(fd, connection);
        // A client writes its request as soon as it is connected: it is often there already.
        readFrom(connection);
        // One connection per wake: the socket stays ready while more wait, and a lone client is
        // served without a last accept that finds nobody.
        return;
    }
}

void HostAPIServer::readFrom(const std::shared_ptr<Connection>& connection) {
    Loop* const loop = Loop::get();
    for (std::size_t taken = 0;;) {
        if (taken >= bytesPerWake)
            return awaitInput(connection);  // still ready: read on at the next wake
        const ssize_t count = ::read(connection->fd.get(), loop->buffer.data(), loop->buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return awaitInput(connection);
        // End of stream or a failed read: what arrived is served.
        if (count <= 0) {
            finishReading(connection);
            return;
        }
        connection->receivedAny = true;
        connection->lastProgress = Clock::now();
        taken += std::size_t(count);
        const auto state = connection->reader.append({loop->buffer.data(), std::size_t(count)});
        if (!connection->roadAsked && connection->reader.headerKnown()) {
            connection->roadAsked = true;
            if (startRelay(connection))
                return;
        }
        if (state != HostAPIRequestReader::State::reading) {
            finishReading(connection);
            return;
        }
    }
}

void HostAPIServer::awaitInput(const std::shared_ptr<Connection>& connection) {
    if (!watchFor(connection, EPOLLIN | EPOLLRDHUP, readFrom)) {
        helperLog(errnoText("Failed to watch a connection", errno));
        close(connection);
    }
}

bool HostAPIServer::watchFor(const std::shared_ptr<Connection>& connection, std::uint32_t events,
                             void (*next)(const std::shared_ptr<Connection>&)) {
    if (connection->watched && connection->watchedFor == events)
        return true;
    unwatch(connection);
    connection->watched = Loop::get()->events.watch(connection->fd.get(), events,
                                                    [connection, next](std::uint32_t) { next(connection); });
    connection->watchedFor = events;
    return connection->watched;
}

bool HostAPIServer::startRelay(const std::shared_ptr<Connection>& connection) {
    const Streamer& streamer = connection->server->m_streamer;
    if (!streamer)
        return false;
    const auto header = HostAPIRequest::headerText(connection->reader.head());
    if (!header)
        return false;
    auto road =
        streamer(HostAPIRequest::parse(*header, connection->reader.head()), connection->reader.bodyLength());
    if (!road)
        return false;
    unwatch(connection);
    connection->phase = Connection::Phase::relaying;
    std::string received = connection->reader.takeBody();
    connection->reader = {};
    auto relay = HostAPIRelay::start(Loop::get()->events, connection->fd.get(), std::move(received),
                                     std::move(*road), [connection](std::optional<HostAPIResponse> response) {
                                         connection->relay.reset();
                                         if (response)
                                             reply(connection, std::move(*response));
                                         else
                                             close(connection);
                                     });
    // A relay that ended at once has left the connection already.
    if (connection->phase == Connection::Phase::relaying)
        connection->relay = std::move(relay);
    return true;
}

void HostAPIServer::finishReading(const std::shared_ptr<Connection>& connection) {
    unwatch(connection);
    // The client's side ended before the body it announced: what came is no request of its.
    if (connection->reader.headerKnown() &&
        connection->reader.state() == HostAPIRequestReader::State::reading) {
        reply(connection, HostAPIResponse::error(400, "Request body cut short"));
        return;
    }
    switch (connection->reader.state()) {
        case HostAPIRequestReader::State::headerTooLarge:
            reply(connection, HostAPIResponse::refusal(431, "Request Header Fields Too Large",
                                                       "Request header too large"));
            return;
        case HostAPIRequestReader::State::bodyTooLarge:
            reply(connection, HostAPIResponse::refusal(413, "Content Too Large", "Request body too large"));
            return;
        case HostAPIRequestReader::State::reading:
        case HostAPIRequestReader::State::complete:
            break;
    }
    const auto header = HostAPIRequest::headerText(connection->reader.head());
    if (!header) {
        close(connection);
        return;
    }
    HostAPIRequest request = HostAPIRequest::parse(*header, connection->reader.head());
    if (!connection->reader.body().empty())
        request.body = connection->reader.takeBody();
    connection->reader = {};
    connection->phase = Connection::Phase::routing;
    auto respond = [connection](HostAPIResponse response) {
        auto& events = Loop::get()->events;
        if (events.isCurrent())
            return reply(connection, std::move(response));
        events.post([connection, response = std::move(response)]() mutable {
            reply(connection, std::move(response));
        });
    };
    connection->server->m_router(std::move(request), std::move(respond));
}

void HostAPIServer::reply(const std::shared_ptr<Connection>& connection, HostAPIResponse response) {
    connection->phase = Connection::Phase::writing;
    connection->replyHead = response.headerBlock();
    connection->replyBody = std::move(response.body);
    connection->lastProgress = Clock::now();
    // Input is no longer watched: its end would wake the loop again and again.
    unwatch(connection);
    writeTo(connection);
}

void HostAPIServer::writeTo(const std::shared_ptr<Connection>& connection) {
    const std::string& head = connection->replyHead;
    const std::string& body = connection->replyBody;
    const std::size_t total = head.size() + body.size();
    for (std::size_t sent = 0; connection->written < total;) {
        if (sent >= bytesPerWake)
            return awaitRoom(connection);  // the others' turn; the socket is still writable
        const std::size_t at = connection->written;
        iovec pieces[2];
        int count = 0;
        if (at < head.size())
            pieces[count++] = {const_cast<char*>(head.data() + at), head.size() - at};
        const std::size_t bodyAt = at < head.size() ? 0 : at - head.size();
        if (bodyAt < body.size())
            pieces[count++] = {const_cast<char*>(body.data() + bodyAt),
                               std::min(body.size() - bodyAt, bytesPerWake - sent)};
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::size_t(count);
        const ssize_t moved = ::sendmsg(connection->fd.get(), &message, MSG_NOSIGNAL);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return awaitRoom(connection);
        if (moved <= 0)
            break;  // the client went away
        connection->written += std::size_t(moved);
        sent += std::size_t(moved);
        connection->lastProgress = Clock::now();
    }
    // The client reads to the end: closing shows it the end.
    close(connection);
}

void HostAPIServer::awaitRoom(const std::shared_ptr<Connection>& connection) {
    if (!watchFor(connection, EPOLLOUT, writeTo))
        close(connection);
}

void HostAPIServer::unwatch(const std::shared_ptr<Connection>& connection) {
    if (!connection->watched)
        return;
    Loop::get()->events.unwatch(connection->fd.get());
    connection->watched = false;
}

void HostAPIServer::close(const std::shared_ptr<Connection>& connection) {
    Loop* const loop = Loop::get();
    const int fd = connection->fd.get();
    unwatch(connection);
    loop->connections.erase(fd);
    connection->fd.reset();
    connection->server.reset();
    // Handing back the pages of a large reply takes a while: a worker does it, not the loop.
    if (connection->replyBody.capacity() > HostAPIService::largeBodyBytes)
        platform::DispatchQueue::global().async([body = std::move(connection->replyBody)] {});
}

void HostAPIServer::sweep() {
    Loop* const loop = Loop::get();
    const auto now = Clock::now();
    if (!loop->paused.empty() && now >= loop->resumeAt) {
        for (const auto& server : std::exchange(loop->paused, {})) {
            if (server->m_accepting && !server->watchListeningSocket())
                helperLog(errnoText("Failed to watch the socket", errno));
        }
    }
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& [fd, connection] : loop->connections) {
        // A relay waiting for the guest is bounded by the guest request's own deadline.
        const bool stalled = connection->phase == Connection::Phase::relaying
                                 ? connection->relay && connection->relay->waitsForClient() &&
                                       now - connection->relay->lastProgress() >= HostAPIService::idleTimeout
                                 : connection->phase != Connection::Phase::routing &&
                                       now - connection->lastProgress >= HostAPIService::idleTimeout;
        if (stalled)
            idle.push_back(connection);
    }
    for (const auto& connection : idle) {
        if (connection->phase == Connection::Phase::relaying)
            connection->relay->expire();
        else if (connection->phase == Connection::Phase::reading && connection->receivedAny)
            reply(connection, HostAPIResponse::error(408, "Request timed out"));
        else
            close(connection);
    }
}

}  // namespace pelko::helper
