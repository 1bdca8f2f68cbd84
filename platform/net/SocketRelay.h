#pragma once
// The byte relay between two stream sockets, carried by an event loop: a connection costs its
// descriptors and buffers, never a thread. Each direction is a splice pipe that copies short
// exchanges and splices bulk ones.

#include "platform/files/UniqueFd.h"

#include <functional>
#include <optional>
#include <string>

namespace pelko::platform {

class EventLoop;

class SocketRelay {
public:
    // What ended a relay early: the call ("read" on a source, "write" on a destination,
    // "shutdown") and its errno.
    struct Failure {
        std::string operation;
        int errorNumber = 0;
    };
    // Called once on the loop's thread, after both sockets are closed: with nothing when both
    // directions have ended, else with the first failure.
    using Completion = std::function<void(std::optional<Failure> failure)>;

    // Relays between the two sockets (made non-blocking here) until both directions have ended:
    // each passes on what arrives as it arrives and, at end of stream, half-closes its destination
    // (ENOTCONN counts as done). `toFirst` and `toSecond` are sent before anything read from the
    // other socket. Call on the loop's thread; the relay owns and closes both sockets.
    static void start(EventLoop& loop, UniqueFd first, UniqueFd second, Completion completion,
                      std::string toFirst = {}, std::string toSecond = {});
};

}  // namespace pelko::platform
