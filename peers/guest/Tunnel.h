#pragma once
// The port-forward tunnel on guest port 5001: "CONNECT <port>\r\n", "OK\r\n", then the bytes of a
// TCP connection to that port on the guest's own address, both ways, half-closes passed on. Every
// tunnel, from its accept to its end, is carried by a few event loops: no thread and no blocking
// call per connection.

#include "platform/dispatch/EventLoopPool.h"
#include "platform/files/UniqueFd.h"

#include <memory>
#include <mutex>
#include <string>

namespace pelko::guest {

class Tunnel {
public:
    // The command line is read up to its line feed, never beyond this many bytes before it.
    static constexpr std::size_t maxCommandBytes = 64;

    // Starts the loops; accepts nothing yet. Throws std::system_error.
    explicit Tunnel(std::string address);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Any thread: accepts tunnel connections on the listening socket from now on, from peers of
    // this user only. A bad command or a port where nothing listens is answered with one
    // "ERROR <sentence>\r\n" line and the connection is closed.
    void listen(platform::UniqueFd listening);
    // Any thread: stops accepting and closes the listening socket; open tunnels run on.
    void close();
    // Any thread: stops accepting and keeps the listening socket, so that new callers wait
    // unanswered, as they do at a hung machine.
    void freeze();

private:
    struct Connection;

    // On any of the loops, when the listening socket is ready.
    void acceptConnections(int listening);
    void readCommand(const std::shared_ptr<Connection>& connection);
    static void stopReading(const std::shared_ptr<Connection>& connection);
    void connectTarget(const std::shared_ptr<Connection>& connection, int port);
    void onTargetConnected(const std::shared_ptr<Connection>& connection, int port, int error);
    static void refuse(const std::shared_ptr<Connection>& connection, const std::string& sentence);
    // Under m_control: every loop lets go of the listening socket, which is then closed or not.
    void stopAccepting(bool closing);

    const std::string m_address;
    platform::EventLoopPool m_loops;
    std::mutex m_control;            // listen, close and freeze, one at a time
    platform::UniqueFd m_listening;  // under m_control
    bool m_frozen = false;           // under m_control
};

}  // namespace pelko::guest
