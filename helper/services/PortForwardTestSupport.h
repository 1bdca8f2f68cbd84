#pragma once
// Fixtures of the port-forward tests: host ports that are free or held by another program, TCP
// clients, a web server "in the guest" (on the guest's own address), the failures a listener
// reports, and a scripted event stream that says which ports listen in the guest.

#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/SocketChannelTestSupport.h"
#include "helper/services/PortForwardListener.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::helper::testing {

// A port on 127.0.0.1 on which nothing listens now, picked by the kernel.
std::uint16_t freeHostPort();
// The first of `count` ports in a row on 127.0.0.1 on which nothing listens or is bound now.
std::uint16_t freeHostPortRun(int count);
// Whether something on 127.0.0.1 accepts connections on the port.
bool hostPortAccepts(std::uint16_t port);
// A connected client of 127.0.0.1:port; throws when the connection fails.
TestFd connectToHost(std::uint16_t port);

// Everything until the connection ends; a reset ends it too (a forward that gives up on a
// connection whose bytes it never read closes with a reset).
std::string readToEnd(int fd);

// Another program's listener on 127.0.0.1.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);

private:
    TestFd m_fd;
};

// Answers every request with 200 and a fixed body, one connection at a time.
class GuestWebServer {
public:
    GuestWebServer(const std::string& address, std::string body);
    ~GuestWebServer();
    std::uint16_t port() const { return m_port; }

private:
    TestFd m_fd;
    std::uint16_t m_port = 0;
    std::string m_body;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// The guest's side of a tunnel connection: reads the "CONNECT" line, answers `reply` and then
// echoes until the host half-closes.
SocketPairDevice::Handler answeringTunnel(std::string reply = "OK\r\n");

// The failures a listener reported, in order.
class ReportLog {
public:
    PortForwardListener::ErrorHandler handler();
    std::vector<PortForwardRuntimeError> all() const;

private:
    mutable std::mutex m_mutex;
    std::vector<PortForwardRuntimeError> m_reports;
};

// The guest's side of the event stream (port 5003): the test writes event lines to the newest
// connection.
class ScriptedEventStream {
public:
    SocketPairDevice::Handler handler();
    // Services the main loop until a connection is there, then writes the line and a line feed.
    void send(const std::string& line);
    // {"type":"ports",…} with these entries, each {"port":p,"process":name}.
    void sendPorts(const std::vector<std::pair<long, std::string>>& ports);

private:
    // Shared with the connection threads, which may outlive the stream object itself: the
    // device that runs them lives as long as the last client holding it.
    struct State {
        std::mutex mutex;
        int current = -1;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace pelko::helper::testing
