/*
 * Provides the sockets and scripted peers that the port forwarding tests run against. On the host
 * side are helpers that find, hold, probe and connect to loopback ports; on the guest side are a
 * small web server and handlers that play the far end of a tunnel or an event stream. The handlers
 * receive their connection as a TestFd and keep it until they return, so their return closes it.
 * State that a handler or callback shares with the test thread is guarded by a mutex.
 */
#include "helper/services/PortForwardTestSupport.h"

#include "platform/files/DescriptorIO.h"
#include "platform/testing/FreePort.h"
#include "platform/testing/MainLoop.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelko::helper::testing {

namespace {

sockaddr_in addressOf(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// Throws when the port is taken, which freeHostPortRun uses as its test for a free port. Port 0
// lets the system choose one, to be read back with boundPort.
TestFd listening(const std::string& host, std::uint16_t port) {
    TestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = addressOf(host, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 16) != 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t freeHostPort() {
    return pelko::testing::freeLoopbackPort();
}

std::uint16_t freeHostPortRun(int count) {
    for (;;) {
        // The first port held while the others are tried, as a forward would take them.
        const auto port = pelko::testing::freeLoopbackPort();
        // Keeps the whole run below the top of the port range. With a count of 11, port 64990
        // gives 65001 and is drawn again.
        if (port + count > 65000)
            continue;
        // Declared outside the try block so that it stays bound while the later ports are tried;
        // it is released on return, for the caller to bind.
        TestFd first;
        try {
            first = listening("127.0.0.1", port);
        } catch (const std::runtime_error&) {
            continue;
        }
        bool free = true;
        for (int next = 1; next < count && free; ++next) {
            try {
                // The returned socket is a temporary and closes at once, so this only checks that
                // the port could be bound at that moment.
                listening("127.0.0.1", std::uint16_t(port + next));
            } catch (const std::runtime_error&) {
                free = false;
            }
        }
        if (free)
            return port;
    }
}

// A connect succeeds once the system has queued it, even if no program has accepted it yet. The
// probe closes straight away, but a running forward sees it as a real connection.
bool hostPortAccepts(std::uint16_t port) {
    TestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = addressOf("127.0.0.1", port);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

TestFd connectToHost(std::uint16_t port) {
    TestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = addressOf("127.0.0.1", port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    return fd;
}

std::string readToEnd(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        const auto count = platform::DescriptorIO::readSome(fd, buffer, sizeof buffer);
        // A reset counts as the end of the stream: what arrived before it is returned. Other read
        // errors throw.
        if (count < 0 && errno != ECONNRESET)
            throw std::runtime_error("read failed");
        if (count <= 0)
            return received;
        received.append(buffer, std::size_t(count));
    }
}

PortHolder::PortHolder(std::uint16_t port) : m_fd(listening("127.0.0.1", port)) {}

// The port is read back from the bound socket, so m_fd has to be initialized before m_port. The
// thread starts in the body, when the members set above are ready.
GuestWebServer::GuestWebServer(const std::string& address, std::string body)
    : m_fd(listening(address, 0)), m_port(boundPort(m_fd.get())), m_body(std::move(body)) {
    m_thread = std::thread([this] {
        while (!m_stopping) {
            pollfd ready{m_fd.get(), POLLIN, 0};
            // The 50 ms timeout lets an idle server notice m_stopping, so the destructor's join
            // does not hang in a wait for a connection.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            TestFd connection(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the request headers, which may arrive in
            // pieces. The path is ignored: every request gets the same body.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto count = platform::DescriptorIO::readSome(connection.get(), buffer, sizeof buffer);
                if (count <= 0)
                    break;
                request.append(buffer, std::size_t(count));
            }
            platform::DescriptorIO::writeAll(
                connection.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                      std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                                      m_body);
        }
    });
}

// The thread uses the socket and the body, so it is joined before the members are destroyed.
GuestWebServer::~GuestWebServer() {
    m_stopping = true;
    m_thread.join();
}

SocketPairDevice::Handler answeringTunnel(std::string reply) {
    return [reply = std::move(reply)](std::uint32_t, TestFd fd) {
        std::string line;
        char c;
        // Reads one byte at a time so that payload sent right behind the request line stays in the
        // socket for the echo loop and is not swallowed here.
        while (!line.ends_with("\r\n") && platform::DescriptorIO::readSome(fd.get(), &c, 1) == 1)
            line += c;
        platform::DescriptorIO::writeAll(fd.get(), reply);
        char buffer[4096];
        for (;;) {
            const auto count = platform::DescriptorIO::readSome(fd.get(), buffer, sizeof buffer);
            if (count <= 0)
                break;
            platform::DescriptorIO::writeAll(fd.get(), std::string_view(buffer, std::size_t(count)));
        }
        ::shutdown(fd.get(), SHUT_WR);
    };
}

// The callback captures this log by address, so the log must outlive whatever holds the callback.
PortForwardListener::ErrorHandler ReportLog::handler() {
    return [this](const PortForwardRuntimeError& record) {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(record);
    };
}

std::vector<PortForwardRuntimeError> ReportLog::all() const {
    std::lock_guard lock(m_mutex);
    return m_reports;
}

// Captures the shared state and not the stream object. The newest connection becomes the current
// one; the read loop discards its input and only waits for the peer to close.
SocketPairDevice::Handler ScriptedEventStream::handler() {
    return [state = m_state](std::uint32_t, TestFd fd) {
        {
            std::lock_guard lock(state->mutex);
            state->current = fd.get();
        }
        char sink[64];
        while (platform::DescriptorIO::readSome(fd.get(), sink, sizeof sink) > 0) {
        }
        std::lock_guard lock(state->mutex);
        // An older connection that ends late must not clear the entry of a newer one. Clearing
        // happens under the lock and before fd closes, so send cannot write to a closed
        // descriptor.
        if (state->current == fd.get())
            state->current = -1;
    };
}

// Runs the main loop while waiting, so that the code under test can open the stream. The state is
// checked again under a fresh lock, as the wait may have timed out or the stream closed since.
void ScriptedEventStream::send(const std::string& line) {
    pelko::testing::runMainLoopUntil([&] {
        std::lock_guard lock(m_state->mutex);
        return m_state->current >= 0;
    });
    std::lock_guard lock(m_state->mutex);
    if (m_state->current < 0)
        throw std::runtime_error("the event stream was never opened");
    platform::DescriptorIO::writeAll(m_state->current, line + "\n");
}

// Sends one line of JSON: port 8080 with process "web" becomes
// {"ports":[{"port":8080,"process":"web"}],"type":"ports"}. An empty list is sent as an empty
// array.
void ScriptedEventStream::sendPorts(const std::vector<std::pair<long, std::string>>& ports) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [port, process] : ports)
        list.push_back({{"port", port}, {"process", process}});
    send(nlohmann::json{{"type", "ports"}, {"ports", list}}.dump());
}

}  // namespace pelko::helper::testing
