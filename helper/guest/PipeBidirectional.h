#pragma once
// Copies bytes both ways between two channels until both directions have ended.

#include "helper/guest/SocketChannel.h"

namespace pelko::helper {

// One direction per child task: each reads at most 65,536 bytes at a time, writes them all to the
// other channel and, at end of stream, half-closes the other channel (a `closed` channel counts as
// half-closed) and ends. Returns when both directions have ended; on the first failure it cancels
// the other direction, waits for it, and throws that failure. Cancelling `task` cancels both
// directions. The channels are left open.
void pipeBidirectional(SocketChannel& first, SocketChannel& second, TaskCancellation* task = nullptr);

}  // namespace pelko::helper
