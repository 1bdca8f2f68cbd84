// The accept loop runs on a thread of the listener's own that waits in poll(2) for the listening
// socket and for the stop signal, so stop() can join it before closing the socket: no accept ever
// runs on a closed descriptor and the port is free when stop() returns. Each accepted connection
// runs on a global-queue worker that blocks through connect, handshake and bridge.
#include "helper/services/PortForwardListener.h"

#include "helper/guest/AsyncVSockIO.h"
#include "helper/guest/AsyncVSockIOError.h"
#include "helper/guest/BlockingVSockChannel.h"
#include "helper/guest/TaskCancellation.h"
#include "helper/services/ForwardRelay.h"
#include "helper/services/PortForwardError.h"
#include "helper/services/PortForwardLog.h"
#include "kit/protocol/AsyncVsockConnectorError.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtioSocketConnection.h"
#include "platform/virt/VirtualMachine.h"

#include <QStringDecoder>
#include <QUuid>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace pelko::helper {

using platform::Result;
using platform::VirtioSocketConnection;
using Phase = PortForwardRuntimeError::Phase;

struct PortForwardListener::ConnectReply {
    std::string line;
    // Bytes the guest sent after the answer's line feed in the same read: its service spoke first.
    std::string pending;
};

namespace {

// The three ways reading the tunnel's answer fails.
struct ConnectReadError {
    enum class Kind { transport, timeout, eof };
    Kind kind;
    std::exception_ptr transport;
};

const char* phaseText(Phase phase) {
    return PortForwardRuntimeError::rawText(phase).data();
}

void setNoDelay(int fd) {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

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

kit::AsyncVsockConnector::ConnectOperation connectThrough(PelkoClient::SocketDeviceSource devices,
                                                          std::shared_ptr<platform::DispatchQueue> vmQueue) {
    return [devices = std::move(devices), vmQueue = std::move(vmQueue)](auto completion) {
        vmQueue->async([devices, completion = std::move(completion)] {
            const auto found = devices();
            if (found.empty() || !found.front()) {
                completion(
                    Result<VirtioSocketConnection>::failure(kit::AsyncVsockConnectorError::noSocketDevice()));
                return;
            }
            found.front()->connect(PortForwardListener::tunnelServerPort, completion);
        });
    };
}

}  // namespace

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
    return "unknown error";
}

PortForwardListener::PortForwardListener(std::uint16_t hostPort, std::uint16_t guestPort,
                                         std::shared_ptr<platform::DispatchQueue> vmQueue,
                                         std::shared_ptr<platform::VirtualMachine> virtualMachine,
                                         ErrorHandler onOperationalError)
    : m_hostPort(hostPort),
      m_guestPort(guestPort),
      m_onOperationalError(std::move(onOperationalError)),
      m_connector(virtualMachine, std::move(vmQueue), tunnelServerPort, handshakeTimeoutSeconds) {}

PortForwardListener::PortForwardListener(std::uint16_t hostPort, std::uint16_t guestPort,
                                         std::shared_ptr<platform::DispatchQueue> vmQueue,
                                         PelkoClient::SocketDeviceSource virtualMachine,
                                         ErrorHandler onOperationalError)
    : m_hostPort(hostPort),
      m_guestPort(guestPort),
      m_onOperationalError(std::move(onOperationalError)),
      m_connector(handshakeTimeoutSeconds * 1'000'000'000,
                  connectThrough(std::move(virtualMachine), vmQueue)) {}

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

void PortForwardListener::start() {
    std::lock_guard lock(m_socketLock);
    if (m_isRunning)
        return;
    platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server)
        throw PortForwardError::socketCreationFailed(errno);
    const int fd = server.get();
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setNoDelay(fd);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_hostPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw PortForwardError::bindFailed(errno);
    if (::listen(fd, 128) != 0)
        throw PortForwardError::listenFailed(errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    platform::UniqueFd wakeSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeSignal)
        throw PortForwardError::socketCreationFailed(errno);
    const int wake = wakeSignal.get();

    m_serverSocket = std::move(server);
    m_wakeFd = std::move(wakeSignal);
    m_isRunning = true;
    m_acceptThread = std::thread([this, fd, wake] {
        while (m_isRunning) {
            pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0 && errno != EINTR)
                return;
            if (m_isRunning && (entries[0].revents & (POLLIN | POLLERR | POLLHUP)))
                acceptConnections(fd, wake);
        }
    });
    qCInfo(portForwardListenerLog, "Listening on localhost hostPort=%hu guestPort=%hu", m_hostPort,
           m_guestPort);
}

void PortForwardListener::stop() {
    std::thread acceptThread;
    {
        std::lock_guard lock(m_socketLock);
        if (!m_isRunning)
            return;
        m_isRunning = false;
        acceptThread = std::move(m_acceptThread);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd.get(), &one, sizeof(one));
    }
    if (acceptThread.get_id() == std::this_thread::get_id())
        acceptThread.detach();  // stopped from a report of the loop itself, which ends on return
    else if (acceptThread.joinable())
        acceptThread.join();
    {
        std::lock_guard lock(m_socketLock);
        m_serverSocket.reset();
        m_wakeFd.reset();
    }
    qCInfo(portForwardListenerLog, "Stopped forwarding hostPort=%hu", m_hostPort);
}

void PortForwardListener::acceptConnections(int serverFd, int wakeFd) {
    while (m_isRunning) {
        const int fd = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            setNoDelay(fd);
            // Shared because queue tasks are copyable; whoever drops the last copy closes it.
            auto accepted = std::make_shared<platform::UniqueFd>(fd);
            platform::DispatchQueue::global().async([weak = weak_from_this(), accepted] {
                if (const auto listener = weak.lock())
                    listener->handleConnection(std::move(*accepted));
            });
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (!m_isRunning || error == EINVAL || error == EBADF) {
            qCInfo(portForwardListenerLog, "Accept loop exiting hostPort=%hu serverSocket=%d errno=%d",
                   m_hostPort, serverFd, error);
            return;
        }
        reportOperationalError(
            Phase::bridge,
            "accept() failed: errno=" + std::to_string(error) + " (" + std::strerror(error) + ")",
            std::make_exception_ptr(AsyncVSockIOError::syscall("accept", error)), "accept-loop");
        pollfd stopSignal{wakeFd, POLLIN, 0};
        ::poll(&stopSignal, 1, 100);
    }
}

void PortForwardListener::handleConnection(platform::UniqueFd tcp) {
    const int tcpFd = tcp.get();
    const std::string connectionID =
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    long active;
    {
        std::lock_guard lock(m_connectionLock);
        active = ++m_activeConnections;
    }
    qCDebug(portForwardListenerLog, "New connection id=%s hostPort=%hu guestPort=%hu active=%ld tcpFd=%d",
            connectionID.c_str(), m_hostPort, m_guestPort, active, tcpFd);

    carryConnection(tcpFd, connectionID);

    qCDebug(portForwardListenerLog, "Closing tcp fd for id=%s: tcpFd=%d", connectionID.c_str(), tcpFd);
    tcp.reset();
    {
        std::lock_guard lock(m_connectionLock);
        active = --m_activeConnections;
    }
    qCDebug(portForwardListenerLog, "Connection closed id=%s hostPort=%hu guestPort=%hu active=%ld",
            connectionID.c_str(), m_hostPort, m_guestPort, active);
}

void PortForwardListener::carryConnection(int tcpFd, const std::string& connectionID) {
    const char* id = connectionID.c_str();
    qCDebug(portForwardListenerLog, "Connecting to guest tunnel server id=%s tunnelPort=%u", id,
            tunnelServerPort);
    auto connected = std::make_shared<std::promise<Result<VirtioSocketConnection>>>();
    auto outcome = connected->get_future();
    m_connector.connect(
        [connected](Result<VirtioSocketConnection> result) { connected->set_value(std::move(result)); });
    auto result = outcome.get();
    if (!result.ok()) {
        reportOperationalError(Phase::connectToGuest, describe(result.error()), result.error(), connectionID);
        return;
    }
    VirtioSocketConnection connection = std::move(result).value();
    qCInfo(portForwardListenerLog, "Connected to guest vsock id=%s vsockFd=%d", id,
           connection.fileDescriptor());

    std::unique_ptr<AsyncVSockIO> tcpIO;
    try {
        tcpIO = std::make_unique<AsyncVSockIO>(tcpFd, false);
    } catch (const std::exception& failure) {
        reportOperationalError(Phase::bridge, failure.what(), std::current_exception(), connectionID);
        return;
    }
    BlockingVSockChannel vsockIO(connection.fileDescriptor(), false);

    qCDebug(portForwardListenerLog, "Sending CONNECT command id=%s guestPort=%hu", id, m_guestPort);
    try {
        vsockIO.writeAll("CONNECT " + std::to_string(m_guestPort) + "\r\n");
    } catch (...) {
        reportOperationalError(Phase::handshakeWrite, describe(std::current_exception()),
                               std::current_exception(), connectionID);
        return;
    }
    qCDebug(portForwardListenerLog, "CONNECT command write completed id=%s", id);

    ConnectReply reply;
    try {
        reply = readConnectResponse(vsockIO);
    } catch (const ConnectReadError& failure) {
        switch (failure.kind) {
            case ConnectReadError::Kind::timeout:
                reportOperationalError(Phase::handshakeRead, "Timeout waiting for CONNECT response",
                                       std::make_exception_ptr(failure), connectionID);
                break;
            case ConnectReadError::Kind::eof:
                reportOperationalError(Phase::handshakeRead,
                                       "Failed to read CONNECT response: bytesRead=0 EOF",
                                       std::make_exception_ptr(failure), connectionID);
                break;
            case ConnectReadError::Kind::transport:
                reportOperationalError(Phase::handshakeRead, describe(failure.transport), failure.transport,
                                       connectionID);
                break;
        }
        return;
    }
    qCDebug(portForwardListenerLog, "CONNECT response bytes read id=%s bytes=%ld", id,
            long(reply.line.size()));

    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder(QByteArrayView(reply.line.data(), qsizetype(reply.line.size())));
    if (decoder.hasError()) {
        reportOperationalError(Phase::handshakeProtocol, "Invalid CONNECT response encoding", nullptr,
                               connectionID);
        return;
    }
    const QString answer = text.trimmed();
    qCDebug(portForwardListenerLog, "CONNECT response id=%s: %s", id, qUtf8Printable(answer));
    if (answer != QLatin1String("OK")) {
        reportOperationalError(Phase::handshakeProtocol,
                               "Guest refused connection: '" + answer.toStdString() + "'", nullptr,
                               connectionID);
        return;
    }

    qCInfo(portForwardListenerLog, "Starting bridge id=%s hostPort=%hu guestPort=%hu", id, m_hostPort,
           m_guestPort);
    bridgeConnections(*tcpIO, tcpFd, connection, reply.pending, connectionID);
    qCDebug(portForwardListenerLog, "Bridge returned id=%s", id);
}

PortForwardListener::ConnectReply PortForwardListener::readConnectResponse(SocketChannel& channel) {
    // The timer outlives this call when it is already running; it then cancels a finished task.
    struct Deadline {
        TaskCancellation task;
        std::atomic<bool> passed{false};
    };
    const auto deadline = std::make_shared<Deadline>();
    const auto timer = std::make_shared<platform::DispatchWorkItem>([deadline] {
        deadline->passed = true;
        deadline->task.cancel();  // shuts the tunnel down both ways, which ends the pending read
    });
    platform::DispatchQueue::global().asyncAfter(std::chrono::seconds(handshakeTimeoutSeconds), timer);
    struct TimerCancel {
        std::shared_ptr<platform::DispatchWorkItem> timer;
        ~TimerCancel() { timer->cancel(); }
    } timerCancel{timer};

    std::string received;
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = channel.read(maxReplyBytes - received.size(), &deadline->task);
        } catch (const AsyncVSockIOError&) {
            if (deadline->passed)
                throw ConnectReadError{ConnectReadError::Kind::timeout, nullptr};
            throw ConnectReadError{ConnectReadError::Kind::transport, std::current_exception()};
        }
        if (deadline->passed)
            throw ConnectReadError{ConnectReadError::Kind::timeout, nullptr};
        if (!chunk) {
            if (received.empty())
                throw ConnectReadError{ConnectReadError::Kind::eof, nullptr};
            return {std::move(received), {}};  // the guest ended its side right after the answer
        }
        received += *chunk;
        if (const auto lineEnd = received.find('\n'); lineEnd != std::string::npos)
            return {received.substr(0, lineEnd + 1), received.substr(lineEnd + 1)};
        if (received.size() >= maxReplyBytes)
            return {std::move(received), {}};
    }
}

void PortForwardListener::bridgeConnections(SocketChannel& tcpIO, int tcpFd,
                                            VirtioSocketConnection& connection,
                                            const std::string& pendingToClient,
                                            const std::string& connectionID) {
    const auto started = std::chrono::steady_clock::now();
    try {
        tcpIO.writeAll(pendingToClient);
        relayBidirectional(tcpFd, connection.fileDescriptor());
    } catch (...) {
        const auto error = std::current_exception();
        const std::string text = describe(error);
        if (!isExpectedBridgeError(error))
            qCCritical(portForwardListenerLog, "Unexpected bridge error id=%s hostPort=%hu guestPort=%hu: %s",
                       connectionID.c_str(), m_hostPort, m_guestPort, text.c_str());
        reportOperationalError(Phase::bridge, text, error, connectionID);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    qCInfo(portForwardListenerLog, "Bridge closed id=%s elapsed=%.2fs", connectionID.c_str(),
           elapsed.count());
    connection.close();
}

void PortForwardListener::reportOperationalError(Phase phase, const std::string& message,
                                                 const std::exception_ptr& error,
                                                 const std::string& connectionID) {
    const PortForwardRuntimeError record{m_hostPort, m_guestPort, phase, message,
                                         std::chrono::system_clock::now()};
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
                  message.c_str());
    else
        qCWarning(portForwardListenerLog, "Operational error id=%s hostPort=%hu guestPort=%hu phase=%s: %s",
                  connectionID.c_str(), m_hostPort, m_guestPort, phaseText(phase), message.c_str());
    if (m_onOperationalError)
        m_onOperationalError(record);
}

}  // namespace pelko::helper
