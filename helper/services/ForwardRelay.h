#pragma once
// The byte relay of a forwarded connection: both directions between two stream sockets on
// non-blocking descriptors, each a splice pipe that copies short exchanges and splices bulk ones.

namespace pelko::helper {

// Each direction passes on what arrives as it arrives and, at end of stream, half-closes its
// destination (ENOTCONN counts as done) and ends. Returns when both directions have ended; on the first
// failure it ends the other direction, waits for it and throws that failure as an AsyncVSockIOError
// (syscall "read" on the source, "write" on the destination, "shutdown"). Both descriptors are put into
// non-blocking mode and left open.
void relayBidirectional(int first, int second);

}  // namespace pelko::helper
