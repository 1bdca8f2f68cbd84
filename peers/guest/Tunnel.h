#pragma once
// The port-forward tunnel on guest port 5001: "CONNECT <port>\r\n", "OK\r\n", then the bytes of a
// TCP connection to that port on the guest's own address, both ways, half-closes passed on.

#include "platform/files/UniqueFd.h"

#include <string>

namespace pelko::guest {

class Tunnel {
public:
    Tunnel() = delete;

    // Serves one tunnel connection to its end. A bad command or a port where nothing listens is
    // answered with one "ERROR <sentence>\r\n" line and the connection is closed.
    static void serve(platform::UniqueFd connection, const std::string& address);
    // Copies both directions between two stream sockets until both have ended.
    static void relay(int first, int second);
};

}  // namespace pelko::guest
