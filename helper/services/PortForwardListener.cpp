// The listening socket is watched by the forwarding loop; stop() has the loop let go of it before
// closing it, so no accept ever runs on a closed descriptor and the port is free when stop()
// returns. Each accepted connection moves from step to step on the same loop: the tunnel's connect
// (which completes elsewhere and comes back), the CONNECT line, the answer, then the relay.
#include "helper/services/PortForwardListener.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "helper/services/ForwardRelay.h"
#include "helper/services/PortForwardError.h"
#include "helper/services/PortForwardLog.h"
#include "kit/protocol/AsyncVsockConnectorError.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/dispatch/EventLoopPool.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtioSocketConnection.h"
#include "platform/virt/VirtualMachine.h"

#include <QStringDecoder>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace pelko::helper {

using platform::Result;
using platform::VirtioSocketConnection;
using Phase = PortForwardRuntimeError::Phase;

using Clock = std::chrono::steady_clock;

// The state of one accepted client. No list of connections is kept: the callbacks of the current
// step (timer, watch, connect, relay) hold it by shared_ptr, and it goes when the last of them is
// dropped. Once it has been handed to its loop, its fields are used on that loop's thread only and
// need no lock.
struct PortForwardListener::Connection {
    // A strong reference, so the listener cannot be destroyed while a connection still calls into
    // it. end() gives it up.
    std::shared_ptr<PortForwardListener> listener;
    // The loop that carries every step of this connection, from the tunnel's connect to the relay.
    platform::EventLoopPool::Share share;
    platform::EventLoop& loop() const { return share.loop(); }
    std::string id;
    platform::UniqueFd tcp;
    // This and the client's socket are moved into the relay once the guest has accepted; from then
    // on both are empty here and the relay closes them.
    platform::UniqueFd tunnel;
    // The CONNECT line, followed by the client's first bytes where takeEarlyBytes() has added
    // them.
    std::string connectLine;
    // How much of connectLine the tunnel has taken. The line is out when this equals its size,
    // which is also how the tunnel's watch tells sending from reading.
    std::size_t connectSent = 0;
    // What has arrived of the guest's answer so far, as it may take several reads.
    std::string answer;
    // From the tunnel's connect until the answer, with the timer that ends the connection then.
    bool handshaking = false;
    platform::EventLoop::TimerId handshakeDeadline{};
    // Tells the deadline what was being waited for, and so which phase the timeout is reported
    // under.
    bool tunnelConnected = false;
};

namespace {

// The result goes to a %s, so rawText() must return text that ends in a null and outlives this
// call.
const char* phaseText(Phase phase) {
    return PortForwardRuntimeError::rawText(phase).data();
}

void setNoDelay(int fd) {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

// Tells the ordinary ends of a connection, such as a peer that went away (EPIPE, ECONNRESET), from
// real trouble such as EIO. It decides only whether an extra critical line is logged; the failure
// is reported either way.
bool isExpectedBridgeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AsyncVSockIOError& failure) {
        switch (failure.kind()) {
            case AsyncVSockIOError::Kind::closed:
            case AsyncVSockIOError::Kind::cancelled:
                return true;
            case AsyncVSockIOError::Kind::syscall: {
                const int number = failure.errorNumber();
                return number == EPIPE || number == ECONNABORTED || number == ECONNRESET ||
                       number == ENOTCONN || number == ESHUTDOWN || number == ETIMEDOUT;
            }
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

// Asks the machine afresh on each call and does not keep it alive. When it is gone the list is
// empty, which connectTunnel() turns into noSocketDevice.
PelkoClient::SocketDeviceSource devicesOf(std::weak_ptr<platform::VirtualMachine> machine) {
    return [machine = std::move(machine)] {
        const auto running = machine.lock();
        return running ? running->socketDevices() : PelkoClient::SocketDevices{};
    };
}

}  // namespace

// Rethrows the error to find its type. The specific handlers must stay ahead of the one for
// std::exception, because the first that matches wins. No error gives an empty text.
std::string describe(const std::exception_ptr& error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const kit::AsyncVsockConnectorError& failure) {
        switch (failure.kind()) {
            case kit::AsyncVsockConnectorError::Kind::timeout:
                return "timeout(" + std::to_string(failure.seconds()) + ")";
            case kit::AsyncVsockConnectorError::Kind::noSocketDevice:
                return "noSocketDevice";
            case kit::AsyncVsockConnectorError::Kind::cancelled:
                return "cancelled";
        }
    } catch (const platform::VirtError& failure) {
        return std::string("VirtError code ") + std::to_string(static_cast<int>(failure.code())) + ": " +
               failure.what();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    // Reached by exceptions that are not a std::exception, and by a connector error whose kind the
    // switch does not list.
    return "unknown error";
}

PortForwardListener::PortForwardListener(std::uint16_t hostPort, std::uint16_t guestPort,
                                         std::weak_ptr<platform::VirtualMachine> virtualMachine,
                                         ErrorHandler onOperationalError)
    : PortForwardListener(hostPort, guestPort, devicesOf(std::move(virtualMachine)),
                          std::move(onOperationalError)) {}

PortForwardListener::PortForwardListener(std::uint16_t hostPort, std::uint16_t guestPort,
                                         PelkoClient::SocketDeviceSource virtualMachine,
                                         ErrorHandler onOperationalError)
    : m_hostPort(hostPort),
      m_guestPort(guestPort),
      m_onOperationalError(std::move(onOperationalError)),
      m_devices(std::move(virtualMachine)) {}

// May run on a loop's thread, when the last connection lets go of the listener; stop() handles
// that case. A connection holds a strong reference, so none is left by now.
PortForwardListener::~PortForwardListener() {
    stop();
}

int PortForwardListener::serverSocket() const {
    std::lock_guard lock(m_socketLock);
    return m_serverSocket.get();
}

long PortForwardListener::activeConnections() const {
    std::lock_guard lock(m_connectionLock);
    return m_activeConnections;
}

// The socket stays in a local until every step has succeeded: a throw on the way closes it and
// leaves the listener stopped, ready for another try. A start while running does nothing.
void PortForwardListener::start() {
    std::lock_guard lock(m_socketLock);
    if (m_isRunning)
        return;
    // Non-blocking, because acceptConnections() accepts until nothing is left and must then return
    // to the loop instead of waiting in accept.
    platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!server)
        throw PortForwardError::socketCreationFailed(errno);
    const int fd = server.get();
    // Lets the port be bound again while connections of an earlier forward linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setNoDelay(fd);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_hostPort);
    // Bound to the loopback address, so only programs on this host can reach the port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw PortForwardError::bindFailed(errno);
    // Bursts of clients wait in the backlog rather than being refused by the kernel.
    if (::listen(fd, SOMAXCONN) != 0)
        throw PortForwardError::listenFailed(errno);
    // Collects a failure from either source: a watch that was refused, noted by the lambda below,
    // or a loop thread that could not be started, which arrives as an exception. Both end up as
    // socketCreationFailed.
    int error = 0;
    try {
        auto& loop = ForwardRelay::loops().front();
        const auto watch = [&] {
            // Weak, so that the watch does not keep the listener alive. It also means that the
            // listener must be owned by a shared_ptr before start(), or the watch would have
            // nothing to lock.
            const std::weak_ptr<PortForwardListener> weak = weak_from_this();
            if (!loop.watch(fd, EPOLLIN, [weak](std::uint32_t) {
                    if (const auto listener = weak.lock())
                        listener->acceptConnections();
                }))
                error = errno;
        };
        // run() waits for the loop, and a loop waiting for itself would never return, so on its
        // own thread the work is called directly.
        if (loop.isCurrent())
            watch();
        else
            loop.run(watch);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    }
    if (error != 0)
        throw PortForwardError::socketCreationFailed(error);
    m_serverSocket = std::move(server);
    m_isRunning = true;
    qCInfo(portForwardListenerLog, "Listening on localhost hostPort=%hu guestPort=%hu", m_hostPort,
           m_guestPort);
}

// Ends the listening only: connections already accepted go on until they finish. The order is to
// mark it stopped, have the loop drop the watch, then close the socket.
void PortForwardListener::stop() {
    int fd;
    {
        std::lock_guard lock(m_socketLock);
        if (!m_isRunning)
            return;
        // Cleared first, so that an accept loop in progress ends at its next turn and a second
        // stop() returns at once.
        m_isRunning = false;
        fd = m_serverSocket.get();
    }
    // Not under the lock: the loop may be reporting to a handler that asks this listener something.
    auto& loop = ForwardRelay::loops().front();
    if (loop.isCurrent())
        loop.unwatch(fd);
    else
        loop.run([&] { loop.unwatch(fd); });
    {
        std::lock_guard lock(m_socketLock);
        // Unless a start since has put its own socket there (which cannot share the number).
        if (m_serverSocket.get() == fd)
            m_serverSocket.reset();
    }
    qCInfo(portForwardListenerLog, "Stopped forwarding hostPort=%hu", m_hostPort);
}

// Runs on the first loop and takes every waiting client in one go, handing each to the loop
// assigned to it, until the kernel reports that none is left.
void PortForwardListener::acceptConnections() {
    const int serverFd = m_serverSocket.get();
    while (m_isRunning) {
        platform::UniqueFd accepted(::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
            // Saved at once, since the calls made while reporting may change errno.
            const int error = errno;
            // A signal came in between, or this client gave up before it was accepted. Neither
            // says anything about the next one in line.
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: this connection waits in the backlog, the forward goes on.
            reportOperationalError(
                Phase::bridge,
                "accept() failed: errno=" + std::to_string(error) + " (" + std::strerror(error) + ")",
                std::make_exception_ptr(AsyncVSockIOError::syscall("accept", error)), "accept-loop");
            return;
        }
        // TCP_NODELAY comes with the listening socket's own: no call per connection.
        auto connection = std::make_shared<Connection>();
        connection->listener = shared_from_this();
        // Names the connection in the log and in errors; a count is enough and costs nothing.
        connection->id = std::to_string(++m_connectionsAccepted);
        connection->tcp = std::move(accepted);
        long active;
        {
            // Other connections may end on other loops at the same moment, so the count changes
            // under the lock. The copy lets the log line do without it.
            std::lock_guard lock(m_connectionLock);
            active = ++m_activeConnections;
        }
        qCDebug(portForwardListenerLog, "New connection id=%s hostPort=%hu guestPort=%hu active=%ld tcpFd=%d",
                connection->id.c_str(), m_hostPort, m_guestPort, active, connection->tcp.get());
        connection->share = ForwardRelay::loops().assign();
        // The first loop may be the assigned one, and then the next step runs at once. Otherwise
        // it is posted, so that every later step stays on one thread.
        if (connection->loop().isCurrent())
            connectTunnel(connection);
        else
            connection->loop().post([connection] { connection->listener->connectTunnel(connection); });
    }
}

// Starts the deadline, then asks the device for a connection. Every outcome, a missing device
// included, goes through onTunnel(), so a failed connect is reported and ended in one place.
void PortForwardListener::connectTunnel(const std::shared_ptr<Connection>& connection) {
    qCDebug(portForwardListenerLog, "Connecting to guest tunnel server id=%s tunnelPort=%u",
            connection->id.c_str(), tunnelServerPort);
    // The deadline covers a connect that has to wait for room in the guest's backlog.
    connection->handshaking = true;
    const auto deadline = Clock::now() + std::chrono::seconds(handshakeTimeoutSeconds);
    // One timer covers the connect, the sending of the line and the wait for the answer. Until the
    // tunnel is up it reports a failed connect to the guest, after that a missing CONNECT answer.
    // It holds the connection until it fires or is cancelled.
    connection->handshakeDeadline = connection->loop().after(deadline, [connection] {
        auto& listener = *connection->listener;
        if (connection->tunnelConnected)
            listener.reportOperationalError(Phase::handshakeRead, "Timeout waiting for CONNECT response",
                                            nullptr, connection->id);
        else {
            const auto error =
                std::make_exception_ptr(kit::AsyncVsockConnectorError::timeout(handshakeTimeoutSeconds));
            listener.reportOperationalError(Phase::connectToGuest, describe(error), error, connection->id);
        }
        listener.end(connection);
    });
    // Asked for each connection, as the machine may have gone since the listener started.
    const auto devices = m_devices();
    if (devices.empty() || !devices.front()) {
        const auto error = std::make_exception_ptr(kit::AsyncVsockConnectorError::noSocketDevice());
        return onTunnel(connection, Result<VirtioSocketConnection>::failure(error));
    }
    // The device decides most connects at once, on this thread; one that waits completes elsewhere
    // and comes back here.
    devices.front()->connect(tunnelServerPort, [connection](Result<VirtioSocketConnection> result) {
        auto& loop = connection->loop();
        if (loop.isCurrent())
            return connection->listener->onTunnel(connection, std::move(result));
        // The shared_ptr keeps the closure copyable while the result inside is only ever moved.
        auto shared = std::make_shared<Result<VirtioSocketConnection>>(std::move(result));
        loop.post([connection, shared] { connection->listener->onTunnel(connection, std::move(*shared)); });
    });
}

// Takes over the tunnel, sends the CONNECT line and sets the watch that waits for the answer. Each
// failure is reported under its phase, then end() closes both sides.
void PortForwardListener::onTunnel(const std::shared_ptr<Connection>& connection,
                                   Result<VirtioSocketConnection> result) {
    // Timed out meanwhile: a late tunnel is closed as it goes out of scope.
    if (!connection->handshaking)
        return;
    if (!result.ok()) {
        reportOperationalError(Phase::connectToGuest, describe(result.error()), result.error(),
                               connection->id);
        return end(connection);
    }
    // The descriptor passes to the connection here, so it is closed by end() or, later, by the
    // relay.
    connection->tunnel = std::move(result).value().release();
    connection->tunnelConnected = true;
    const int fd = connection->tunnel.get();
    qCDebug(portForwardListenerLog, "Connected to guest vsock id=%s vsockFd=%d", connection->id.c_str(), fd);
    // One call, where reading the flags first would take two.
    int nonBlocking = 1;
    // The sending and reading below count on EAGAIN to return to the loop. A blocking tunnel would
    // hold up every other connection on this loop.
    if (::ioctl(fd, FIONBIO, &nonBlocking) != 0) {
        const auto error = std::make_exception_ptr(AsyncVSockIOError::syscall("write", errno));
        reportOperationalError(Phase::handshakeWrite, describe(error), error, connection->id);
        return end(connection);
    }
    qCDebug(portForwardListenerLog, "Sending CONNECT command id=%s guestPort=%hu", connection->id.c_str(),
            m_guestPort);
    // For guest port 8080 this is "CONNECT 8080\r\n", 14 bytes.
    connection->connectLine = "CONNECT " + std::to_string(m_guestPort) + "\r\n";
    // The client's bytes go along only once a guest has ended its answer with a newline. The
    // guest's data may then follow the answer directly: "OK\nhello" can be split, "OKhello"
    // cannot. When either call returns false it has already ended the connection, so there is
    // nothing left to do here.
    if ((m_answersEndTheirLine && !takeEarlyBytes(connection)) || !sendConnectLine(connection))
        return;
    // Written whole, as it nearly always is: the next event is the answer.
    const bool written = connection->connectSent == connection->connectLine.size();
    // With part of the line still unsent, the watch waits for room to write and is switched to
    // reading once the rest is out.
    if (!connection->loop().watch(fd, written ? EPOLLIN | EPOLLRDHUP : EPOLLOUT, [connection](std::uint32_t) {
            auto& listener = *connection->listener;
            if (connection->connectSent == connection->connectLine.size())
                return listener.readAnswer(connection);
            // True can also mean that the tunnel is full again, so the sizes are compared before
            // switching. After false the connection has ended and its tunnel is closed, so it must
            // not be touched.
            if (listener.sendConnectLine(connection) &&
                connection->connectSent == connection->connectLine.size())
                connection->loop().modify(connection->tunnel.get(), EPOLLIN | EPOLLRDHUP);
        })) {
        const auto error = std::make_exception_ptr(AsyncVSockIOError::syscall("write", errno));
        reportOperationalError(Phase::handshakeWrite, describe(error), error, connection->id);
        return end(connection);
    }
}

// Appends what the client has already sent to the CONNECT line, which saves a round trip before
// the guest sees it. Returns false only after it has ended the connection.
bool PortForwardListener::takeEarlyBytes(const std::shared_ptr<Connection>& connection) {
    std::string& line = connection->connectLine;
    const std::size_t head = line.size();
    // Makes room behind the line for recv to write into, then cuts back to what arrived. With a
    // line of 14 bytes, 5 bytes from the client leave 19, and an error or nothing leaves 14.
    line.resize(head + earlyBytes);
    ssize_t count;
    do
        count = ::recv(connection->tcp.get(), line.data() + head, earlyBytes, 0);
    while (count < 0 && errno == EINTR);
    // Saved before the resize, which is free to change errno.
    const int error = errno;
    line.resize(head + std::size_t(std::max<ssize_t>(count, 0)));
    // Nothing yet, or the client's end of stream, which the relay reads again in its turn.
    if (count >= 0 || error == EAGAIN || error == EWOULDBLOCK)
        return true;
    const auto failure = std::make_exception_ptr(AsyncVSockIOError::syscall("read", error));
    reportOperationalError(Phase::bridge, describe(failure), failure, connection->id);
    end(connection);
    return false;
}

// Sends as much as the tunnel takes and goes on from connectSent at the next call. True means sent
// whole or waiting for room; false means that the failure was reported and the connection ended.
bool PortForwardListener::sendConnectLine(const std::shared_ptr<Connection>& connection) {
    const int fd = connection->tunnel.get();
    while (connection->connectSent < connection->connectLine.size()) {
        // MSG_NOSIGNAL turns a write to a closed tunnel into EPIPE, where a SIGPIPE would by
        // default end the whole process.
        const ssize_t sent = ::send(fd, connection->connectLine.data() + connection->connectSent,
                                    connection->connectLine.size() - connection->connectSent, MSG_NOSIGNAL);
        if (sent > 0) {
            connection->connectSent += std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;  // woken again once the tunnel takes more
        const auto error = std::make_exception_ptr(AsyncVSockIOError::syscall("write", errno));
        reportOperationalError(Phase::handshakeWrite, describe(error), error, connection->id);
        end(connection);
        return false;
    }
    qCDebug(portForwardListenerLog, "CONNECT command write completed id=%s", connection->id.c_str());
    return true;
}

// Reads until the answer is complete or nothing more is there; in the latter case the watch calls
// it again and the bytes kept in answer are carried on.
void PortForwardListener::readAnswer(const std::shared_ptr<Connection>& connection) {
    char buffer[maxReplyBytes];
    std::string& received = connection->answer;
    for (;;) {
        // Asks only for the room left, so the answer cannot outgrow maxReplyBytes. The size is
        // never zero, because a full answer is handed on below; a read of zero bytes would look
        // like an end of stream.
        ssize_t count = ::read(connection->tunnel.get(), buffer, maxReplyBytes - received.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A guest that closes unanswered while the client's first bytes still wait unread in its
        // socket shows as a reset rather than an end of stream: it is the same refusal.
        if (count < 0 && errno == ECONNRESET && received.empty())
            count = 0;
        if (count < 0) {
            const auto error = std::make_exception_ptr(AsyncVSockIOError::syscall("read", errno));
            reportOperationalError(Phase::handshakeRead, describe(error), error, connection->id);
            return end(connection);
        }
        if (count == 0) {
            // An end of stream with nothing before it is a refusal. Text that came without a
            // newline, such as "O" and "K" in two reads, is judged as it stands.
            if (received.empty()) {
                reportOperationalError(Phase::handshakeRead,
                                       "Failed to read CONNECT response: bytesRead=0 EOF", nullptr,
                                       connection->id);
                return end(connection);
            }
            return onAnswer(connection, std::move(received), {});  // the guest ended its side after it
        }
        const std::string_view chunk(buffer, std::size_t(count));
        // A lone "OK" is a whole answer: the guest need not end its line before it goes quiet.
        if (received.empty() && chunk == "OK")
            return onAnswer(connection, std::string(chunk), {});
        received += chunk;
        // What follows the newline is already the guest's data and must reach the client ahead of
        // the rest: "OK\r\nhi" gives the line "OK\r\n" and "hi" as pending.
        if (const auto lineEnd = received.find('\n'); lineEnd != std::string::npos)
            return onAnswer(connection, received.substr(0, lineEnd + 1), received.substr(lineEnd + 1));
        // Full without a newline: what there is gets judged, and no more is read.
        if (received.size() >= maxReplyBytes)
            return onAnswer(connection, std::move(received), {});
    }
}

// Judges the guest's answer and either ends the connection or hands both sockets to the relay.
void PortForwardListener::onAnswer(const std::shared_ptr<Connection>& connection, std::string line,
                                   std::string pending) {
    const char* id = connection->id.c_str();
    // The handshake is over: the timer must not end a connection that is being relayed, and the
    // tunnel's watch must be gone before the relay takes the descriptor over on this loop.
    connection->loop().cancel(connection->handshakeDeadline);
    connection->handshaking = false;
    connection->loop().unwatch(connection->tunnel.get());
    qCDebug(portForwardListenerLog, "CONNECT response bytes read id=%s bytes=%ld", id, long(line.size()));

    // Stateless makes a character cut off at the end an error instead of holding it back for a
    // next call. ConvertInitialBom keeps a leading byte order mark in the text, so an answer that
    // starts with one does not pass as "OK".
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder(QByteArrayView(line.data(), qsizetype(line.size())));
    if (decoder.hasError()) {
        reportOperationalError(Phase::handshakeProtocol, "Invalid CONNECT response encoding", nullptr,
                               connection->id);
        return end(connection);
    }
    // Drops the line ending, so "OK\r\n", "OK\n" and "OK" are the same answer.
    const QString answer = text.trimmed();
    qCDebug(portForwardListenerLog, "CONNECT response id=%s: %s", id,
            qUtf8Printable(platform::terminalSafeText(answer)));
    if (answer != QLatin1String("OK")) {
        reportOperationalError(Phase::handshakeProtocol,
                               "Guest refused connection: '" + answer.toStdString() + "'", nullptr,
                               connection->id);
        return end(connection);
    }

    // Learned for the connections that follow, whose early bytes onTunnel() may then send along;
    // for this one that choice has already been made.
    if (line.ends_with('\n'))
        m_answersEndTheirLine = true;
    qCDebug(portForwardListenerLog, "Starting bridge id=%s hostPort=%hu guestPort=%hu", id, m_hostPort,
            m_guestPort);
    const auto started = Clock::now();
    // The client is the relay's first socket, so pending goes to it before anything newly read
    // from the guest. Both descriptors move out of the connection, which leaves end() nothing to
    // unwatch or close.
    ForwardRelay::start(connection->loop(), std::move(connection->tcp), std::move(connection->tunnel),
                        std::move(pending), [connection, started](std::exception_ptr failure) {
                            auto& listener = *connection->listener;
                            // A failed bridge is reported to the handler in either case; an
                            // unexpected one gets a critical line of its own first.
                            if (failure) {
                                const std::string text = describe(failure);
                                if (!isExpectedBridgeError(failure))
                                    qCCritical(portForwardListenerLog,
                                               "Unexpected bridge error id=%s hostPort=%hu guestPort=%hu: %s",
                                               connection->id.c_str(), listener.m_hostPort,
                                               listener.m_guestPort,
                                               platform::terminalSafeText(text).c_str());
                                listener.reportOperationalError(Phase::bridge, text, failure, connection->id);
                            }
                            const std::chrono::duration<double> elapsed = Clock::now() - started;
                            qCDebug(portForwardListenerLog, "Bridge closed id=%s elapsed=%.2fs",
                                    connection->id.c_str(), elapsed.count());
                            // Reached with or without a failure, so the count of active
                            // connections goes down once for every relay.
                            listener.end(connection);
                        });
}

// The last step of every connection, on its own loop. It must run once for each, since the count
// goes down unconditionally; clearing handshaking is what makes a late result of the tunnel's
// connect return without coming here again.
void PortForwardListener::end(const std::shared_ptr<Connection>& connection) {
    if (connection->handshaking) {
        // A no-op when the deadline itself ends the connection: a timer is taken out before it runs.
        connection->loop().cancel(connection->handshakeDeadline);
        connection->handshaking = false;
    }
    // Unwatched before it is closed, because the kernel may give the same number to the next
    // socket opened, and the old watch would then stand in its way.
    if (connection->tunnel)
        connection->loop().unwatch(connection->tunnel.get());
    connection->tunnel.reset();
    connection->tcp.reset();
    long active;
    {
        std::lock_guard lock(m_connectionLock);
        active = --m_activeConnections;
    }
    qCDebug(portForwardListenerLog, "Connection closed id=%s hostPort=%hu guestPort=%hu active=%ld",
            connection->id.c_str(), m_hostPort, m_guestPort, active);
    // The listener may go with its last connection: let go of it last.
    const auto keepAlive = std::move(connection->listener);
}

// Writes the log line and then calls the owner's handler with a record of the failure. The handler
// runs on the calling loop's thread, so a slow one holds up the connections on that loop.
void PortForwardListener::reportOperationalError(Phase phase, const std::string& message,
                                                 const std::exception_ptr& error,
                                                 const std::string& connectionID) {
    const PortForwardRuntimeError record{m_hostPort, m_guestPort, phase, message,
                                         std::chrono::system_clock::now()};
    // Filled only for a failed system call. Timeouts, refusals by the guest and reports without an
    // exception have no errno, and their log line leaves it out.
    std::optional<int> errorNumber;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const AsyncVSockIOError& failure) {
            if (failure.kind() == AsyncVSockIOError::Kind::syscall)
                errorNumber = failure.errorNumber();
        } catch (...) {
        }
    }
    if (errorNumber)
        qCWarning(portForwardListenerLog,
                  "Operational error id=%s hostPort=%hu guestPort=%hu phase=%s errno=%d: %s",
                  connectionID.c_str(), m_hostPort, m_guestPort, phaseText(phase), *errorNumber,
                  platform::terminalSafeText(message).c_str());
    else
        qCWarning(portForwardListenerLog, "Operational error id=%s hostPort=%hu guestPort=%hu phase=%s: %s",
                  connectionID.c_str(), m_hostPort, m_guestPort, phaseText(phase),
                  platform::terminalSafeText(message).c_str());
    // Called with neither of the listener's locks held, so the handler may ask it for its socket
    // or its count of connections.
    if (m_onOperationalError)
        m_onOperationalError(record);
}

}  // namespace pelko::helper
