// Every loop watches the listening socket (woken one at a time, EPOLLEXCLUSIVE) and serves what it
// accepts itself, so a tunnel's set-up never waits for a hand-over between threads: a loop that is
// idle is the one the kernel wakes. Only a loop carrying clearly more than the others passes a new
// tunnel on. Where it is served the command is read as it arrives, the target is connected
// without waiting, and the relay carries the bytes; whatever the peer sent behind its command line
// goes on to the target first.
#include "peers/guest/Tunnel.h"

#include "peers/guest/SocketIO.h"
#include "platform/net/SocketRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace pelko::guest {

using platform::EventLoop;
using platform::UniqueFd;

struct Tunnel::Connection {
    platform::EventLoopPool::Share share;
    UniqueFd client;
    UniqueFd target;
    std::string received;
    // Whether the loop watches the client for the rest of its command line.
    bool watched = false;
    EventLoop& loop() const { return share.loop(); }
};

namespace {

// The port of a whole command line ("CONNECT <port>", its line feed and any carriage return
// taken off), or 0.
constexpr int acceptsPerWake = 4;

int commandPort(std::string_view line) {
    if (!line.starts_with("CONNECT "))
        return 0;
    const auto digits = line.substr(8);
    int port = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        return 0;
    return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace

Tunnel::Tunnel(std::string address) : m_address(std::move(address)), m_loops("Tunnel") {}

Tunnel::~Tunnel() {
    close();
}

void Tunnel::listen(UniqueFd listening) {
    std::lock_guard lock(m_control);
    stopAccepting(true);
    m_listening = std::move(listening);
    m_frozen = false;
    // Accepting must not wait once the backlog is empty, or another loop took the last caller.
    const int flags = ::fcntl(m_listening.get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_listening.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return m_listening.reset();
    const int fd = m_listening.get();
    for (std::size_t i = 0; i < m_loops.size(); ++i) {
        EventLoop& loop = m_loops.at(i);
        bool watched = false;
        loop.run([&] {
            watched = loop.watch(fd, EPOLLIN | EPOLLEXCLUSIVE,
                                 [this, fd](std::uint32_t) { acceptConnections(fd); });
        });
        // Without the first loop nothing would be accepted; the others only share the work.
        if (!watched && i == 0)
            return m_listening.reset();
    }
}

void Tunnel::close() {
    std::lock_guard lock(m_control);
    stopAccepting(true);
}

void Tunnel::freeze() {
    std::lock_guard lock(m_control);
    stopAccepting(false);
}

void Tunnel::stopAccepting(bool closing) {
    if (m_listening && !m_frozen) {
        const int fd = m_listening.get();
        for (std::size_t i = 0; i < m_loops.size(); ++i)
            m_loops.at(i).run([&, i] { m_loops.at(i).unwatch(fd); });
    }
    m_frozen = !closing;
    if (closing)
        m_listening.reset();
}

void Tunnel::acceptConnections(int listening) {
    // A few per wake: the socket stays ready while more wait, and the other loops woken meanwhile
    // take their share of a burst.
    for (int accepted = 0; accepted < acceptsPerWake; ++accepted) {
        UniqueFd client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Nothing more waiting, or out of descriptors: what waits stays in the backlog.
            return;
        }
        if (!SocketIO::peerIsSameUser(client.get()))
            continue;  // closed unanswered: only our own user may talk to the guest
        // Here, unless this loop carries clearly more than another.
        auto connection = std::make_shared<Connection>();
        connection->share = m_loops.assign();
        connection->client = std::move(client);
        if (connection->loop().isCurrent())
            readCommand(connection);
        else
            connection->loop().post([this, connection] { readCommand(connection); });
    }
}

void Tunnel::readCommand(const std::shared_ptr<Connection>& connection) {
    const int fd = connection->client.get();
    char buffer[4096];
    std::size_t lineEnd;
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Woken again when more arrives. The line is usually there by the accept, and then the
            // socket is never registered at all.
            if (!connection->watched)
                connection->watched = connection->loop().watch(
                    fd, EPOLLIN | EPOLLRDHUP, [this, connection](std::uint32_t) { readCommand(connection); });
            return;
        }
        if (count <= 0)
            return stopReading(connection);  // gone before its command: nothing to answer
        connection->received.append(buffer, std::size_t(count));
        lineEnd = connection->received.find('\n');
        if (lineEnd != std::string::npos || connection->received.size() > maxCommandBytes)
            break;
    }
    stopReading(connection);
    // A line longer than any command is not answered.
    if (lineEnd == std::string::npos || lineEnd > maxCommandBytes)
        return;
    std::string_view line(connection->received.data(), lineEnd);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    const int port = commandPort(line);
    connection->received.erase(0, lineEnd + 1);
    if (port == 0)
        return refuse(connection, "The tunnel expects \"CONNECT <port>\".");
    connectTarget(connection, port);
}

void Tunnel::stopReading(const std::shared_ptr<Connection>& connection) {
    if (connection->watched)
        connection->loop().unwatch(connection->client.get());
    connection->watched = false;
}

void Tunnel::connectTarget(const std::shared_ptr<Connection>& connection, int port) {
    connection->target.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection->target)
        return onTargetConnected(connection, port, errno);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, m_address.c_str(), &destination.sin_addr);
    const auto connect = [&] {
        return ::connect(connection->target.get(), reinterpret_cast<sockaddr*>(&destination),
                         sizeof(destination)) == 0
                   ? 0
                   : errno;
    };
    int error = connect();
    // On the guest's own address the handshake has usually finished by the time connect returns;
    // asking again says so without a turn of the loop.
    if (error == EINPROGRESS)
        error = connect();
    if (error == EISCONN)
        error = 0;
    if (error != EALREADY && error != EINPROGRESS && error != EINTR)
        return onTargetConnected(connection, port, error);
    const int fd = connection->target.get();
    if (!connection->loop().watch(fd, EPOLLOUT, [this, connection, port, fd](std::uint32_t) {
            int failure = 0;
            socklen_t size = sizeof failure;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
                failure = errno;
            connection->loop().unwatch(fd);
            onTargetConnected(connection, port, failure);
        }))
        onTargetConnected(connection, port, errno);
}

void Tunnel::onTargetConnected(const std::shared_ptr<Connection>& connection, int port, int error) {
    if (error != 0)
        return refuse(connection, "Nothing accepts connections on port " + std::to_string(port) +
                                      " in the guest (" + std::strerror(error) + ").");
    const int yes = 1;
    ::setsockopt(connection->target.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    // The share goes with the relay: the loop counts this tunnel until its bytes have all passed.
    platform::SocketRelay::start(
        connection->loop(), std::move(connection->client), std::move(connection->target),
        [connection](std::optional<platform::SocketRelay::Failure>) { connection->share.release(); },
        "OK\r\n", std::move(connection->received));
}

void Tunnel::refuse(const std::shared_ptr<Connection>& connection, const std::string& sentence) {
    // One short line fits in the socket's buffer: it is sent whole or the peer has gone.
    const std::string line = "ERROR " + sentence + "\r\n";
    [[maybe_unused]] const auto sent =
        ::send(connection->client.get(), line.data(), line.size(), MSG_NOSIGNAL);
    connection->client.reset();
    connection->target.reset();
}

}  // namespace pelko::guest
