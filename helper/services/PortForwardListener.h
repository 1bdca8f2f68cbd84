#pragma once
// One forward: listens on 127.0.0.1 at the host port and carries every accepted TCP connection to
// the guest port through the guest agent's tunnel on vsock port 5001 ("CONNECT <port>\r\n", then
// "OK", then raw bytes both ways until both directions have ended). Accepting runs on the first
// forwarding loop; each connection's handshake and relay on whichever loop carries the fewest, so
// a connection never holds a thread and busy ones use several cores. After start() nothing is
// thrown: every failure is handed once to onOperationalError, on a forwarding loop's thread.

#include "helper/guest/PelkoClient.h"
#include "helper/services/PortForwardRuntimeError.h"
#include "platform/dispatch/Result.h"
#include "platform/files/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelko::platform {
class VirtualMachine;
class VirtioSocketConnection;
}  // namespace pelko::platform

namespace pelko::helper {

class PortForwardListener : public std::enable_shared_from_this<PortForwardListener> {
public:
    using ErrorHandler = std::function<void(const PortForwardRuntimeError&)>;

    static constexpr std::uint32_t tunnelServerPort = 5001;
    // The wait for the tunnel connection, and then for the tunnel's answer.
    static constexpr std::uint64_t handshakeTimeoutSeconds = 5;
    // The answer line is read up to its line feed, never beyond this many bytes.
    static constexpr std::size_t maxReplyBytes = 255;
    // Once the guest has ended an answer with a line feed, what a client has sent by the time its
    // tunnel is connected, up to this many bytes, goes right behind the CONNECT line (the tunnel
    // passes on what follows its line): the client's first request then reaches the guest's
    // service without waiting a round trip for the answer. A guest that answers a bare "OK" gets
    // nothing early, or its service's first reply could not be told from the answer.
    static constexpr std::size_t earlyBytes = 16 * 1024;

    // Make it with std::make_shared: connections hold it while they run. Nothing is opened here.
    // The machine is held weakly; its socket devices are fixed when it is made, so they are read
    // on the forwarding loop itself rather than through the machine's queue.
    PortForwardListener(std::uint16_t hostPort, std::uint16_t guestPort,
                        std::weak_ptr<platform::VirtualMachine> virtualMachine,
                        ErrorHandler onOperationalError);
    // A guest reached through its socket devices alone (tests, benchmarks).
    PortForwardListener(std::uint16_t hostPort, std::uint16_t guestPort,
                        PelkoClient::SocketDeviceSource virtualMachine, ErrorHandler onOperationalError);
    // Stops accepting; connections already accepted hold their own reference and run to their end.
    ~PortForwardListener();
    PortForwardListener(const PortForwardListener&) = delete;
    PortForwardListener& operator=(const PortForwardListener&) = delete;

    std::uint16_t hostPort() const { return m_hostPort; }
    std::uint16_t guestPort() const { return m_guestPort; }
    bool isRunning() const { return m_isRunning; }
    // The listening descriptor; -1 while none is open.
    int serverSocket() const;
    // Connections whose handling has begun and not yet finished.
    long activeConnections() const;

    // Binds 127.0.0.1:hostPort, listens and starts accepting; does nothing while running. Throws
    // PortForwardError and leaves nothing open.
    void start();
    // Stops accepting and closes the listening socket, so the port is free when it returns. Running
    // connections are not cut.
    void stop();

private:
    struct Connection;

    // On the loop: accepts until the kernel has no pending connection.
    void acceptConnections();
    // On the loop, each step of one connection: the tunnel connected (or not), the CONNECT line
    // written with the client's early bytes, the answer read (up to its line feed, at most 255 bytes), the relay; connecting and
    // the answer together within 5 s.
    void connectTunnel(const std::shared_ptr<Connection>& connection);
    void onTunnel(const std::shared_ptr<Connection>& connection,
                  platform::Result<platform::VirtioSocketConnection> result);
    // Both false when the connection has failed, reported and ended.
    bool takeEarlyBytes(const std::shared_ptr<Connection>& connection);
    bool sendConnectLine(const std::shared_ptr<Connection>& connection);
    void readAnswer(const std::shared_ptr<Connection>& connection);
    void onAnswer(const std::shared_ptr<Connection>& connection, std::string line, std::string pending);
    void end(const std::shared_ptr<Connection>& connection);
    void reportOperationalError(PortForwardRuntimeError::Phase phase, const std::string& message,
                                const std::exception_ptr& error, const std::string& connectionID);

    const std::uint16_t m_hostPort;
    const std::uint16_t m_guestPort;
    const ErrorHandler m_onOperationalError;
    const PelkoClient::SocketDeviceSource m_devices;

    mutable std::mutex m_socketLock;  // serverSocket
    platform::UniqueFd m_serverSocket;
    std::atomic<bool> m_isRunning{false};

    mutable std::mutex m_connectionLock;  // activeConnections only
    long m_activeConnections = 0;
    std::atomic<std::uint64_t> m_connectionsAccepted{0};
    std::atomic<bool> m_answersEndTheirLine{false};
};

// The one-line text of a failure, as the forward's reports and log lines print it.
std::string describe(const std::exception_ptr& error);

}  // namespace pelko::helper
