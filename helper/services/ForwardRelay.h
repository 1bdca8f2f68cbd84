#pragma once
// The byte relay of forwarded connections: both directions between two stream sockets, carried by
// one event-loop thread for every forwarded connection of the process. Each direction is a splice
// pipe that copies short exchanges and splices bulk ones; a connection costs its descriptors and
// buffers, never a thread.

#include "platform/files/UniqueFd.h"

#include <exception>
#include <functional>
#include <string>

namespace pelko::platform {
class EventLoop;
}

namespace pelko::helper {

class ForwardRelay {
public:
    // Called once on the loop's thread when both directions have ended (nothing) or on the first
    // failure (an AsyncVSockIOError: syscall "read" on the source, "write" on the destination,
    // "shutdown"), after both sockets are closed.
    using Completion = std::function<void(std::exception_ptr failure)>;

    // The loop that carries forwarded connections: made on first use, kept for the process.
    // Throws std::system_error when its thread cannot be started.
    static platform::EventLoop& loop();

    // Relays between the two sockets (made non-blocking here) until both directions have ended:
    // each passes on what arrives as it arrives and, at end of stream, half-closes its destination
    // (ENOTCONN counts as done). `toFirst` is sent to `first` before anything read from `second`.
    // Call on the loop's thread; the relay owns and closes both sockets.
    static void start(platform::UniqueFd first, platform::UniqueFd second, std::string toFirst,
                      Completion completion);
};

}  // namespace pelko::helper
