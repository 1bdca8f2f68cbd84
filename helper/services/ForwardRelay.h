#pragma once
// The byte relay of a forwarded connection: both directions between two stream sockets, moved by
// splice(2) through a pipe per direction, so the bytes never pass through user memory.

namespace pelko::helper {

// Each direction moves at most 65,536 bytes per step and, at end of stream, half-closes its
// destination (ENOTCONN counts as done) and ends. Returns when both directions have ended; on the
// first failure it ends the other direction, waits for it and throws that failure as an
// AsyncVSockIOError (syscall "read" on the source, "write" on the destination, "shutdown"). Both
// descriptors are put into non-blocking mode and left open.
void spliceBidirectional(int first, int second);

}  // namespace pelko::helper
