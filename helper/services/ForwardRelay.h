#pragma once
// The loops that carry forwarded connections and the relay of their bytes, with its failures told
// as the forward's byte channels tell theirs.

#include "platform/files/UniqueFd.h"

#include <exception>
#include <functional>
#include <string>

namespace pelko::platform {
class EventLoop;
class EventLoopPool;
}  // namespace pelko::platform

namespace pelko::helper {

class ForwardRelay {
public:
    // Called once on the loop's thread when both directions have ended (nothing) or on the first
    // failure (an AsyncVSockIOError: syscall "read" on the source, "write" on the destination,
    // "shutdown"), after both sockets are closed.
    using Completion = std::function<void(std::exception_ptr failure)>;

    // The loops that carry forwarded connections, shared by every forward: made on first use,
    // kept for the process. Listening sockets are watched on the first. Throws std::system_error
    // when a thread cannot be started.
    static platform::EventLoopPool& loops();

    // Relays between the two sockets on `loop` until both directions have ended; `toFirst` is
    // sent to `first` before anything read from `second`. Call on the loop's thread; the relay
    // owns and closes both sockets.
    static void start(platform::EventLoop& loop, platform::UniqueFd first, platform::UniqueFd second,
                      std::string toFirst, Completion completion);
};

}  // namespace pelko::helper
