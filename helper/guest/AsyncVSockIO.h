#pragma once
// A channel over a non-blocking descriptor: system calls run on the calling task's thread and never
// block; when the descriptor is not ready the task waits in poll(2) until it is, or until the task
// is cancelled, which fails the call with `cancelled` at once and leaves the socket as it is.

#include "helper/guest/SocketDescriptorChannel.h"

#include <poll.h>

namespace pelko::helper {

class AsyncVSockIO final : public SocketDescriptorChannel {
public:
    // Puts the descriptor into non-blocking mode. Throws std::runtime_error when its flags cannot
    // be read or set ("[AsyncVSockIO] Failed to read fd flags: fd=… errno=… (…)"); no channel is made
    // and the descriptor is left to its owner.
    AsyncVSockIO(int fd, bool ownsFD);

protected:
    std::optional<std::string> readSome(std::size_t maxBytes, TaskCancellation* task) override;
    void writeEvery(std::string_view data, TaskCancellation* task) override;

private:
    void waitForReadability(TaskCancellation* task) { waitFor(POLLIN, task); }
    void waitForWritability(TaskCancellation* task) { waitFor(POLLOUT, task); }
    // One readiness wait; it does not check readiness again, the caller simply retries its call.
    void waitFor(short events, TaskCancellation* task);
};

}  // namespace pelko::helper
