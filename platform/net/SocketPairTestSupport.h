#pragma once
// Test helpers: two connected stream sockets of either kind a relay carries, Unix-domain or TCP on
// loopback, and a TCP end closed with a reset instead of an orderly end.

#include "platform/files/UniqueFd.h"

namespace pelko::platform::testing {

enum class SocketKind { unixStream, tcpLoopback };

struct ConnectedSockets {
    UniqueFd near;
    UniqueFd far;
};

// Blocking ends, close-on-exec. Throws std::system_error when the kernel refuses a step.
ConnectedSockets connectedSockets(SocketKind kind);

// Closes a TCP socket so that its peer's next read or write fails with ECONNRESET; a Unix-domain
// socket is closed, which its peer sees as a reset when this end left bytes unread.
void closeWithReset(UniqueFd& fd);

}  // namespace pelko::platform::testing
