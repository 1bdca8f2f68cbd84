/*
 * Performs reads and writes as plain blocking calls, each under its own lock, and turns
 * cancellation into a shutdown of the socket, which is what wakes a blocked call.
 */
#include "helper/guest/BlockingVSockChannel.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "platform/files/DescriptorIO.h"

#include <fcntl.h>

#include <cerrno>

namespace pelko::helper {

BlockingVSockChannel::BlockingVSockChannel(int fd, bool ownsFD) : SocketDescriptorChannel(fd, ownsFD) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The handler uses `this`, so the caller must keep the returned registration for the length of its
// call and no longer than the channel lives. A null task yields an empty registration.
TaskCancellation::Registration BlockingVSockChannel::shutDownOnCancel(TaskCancellation* task) {
    if (!task)
        return {};
    return task->onCancel([this] { shutdownBoth(); });
}

std::optional<std::string> BlockingVSockChannel::readSome(std::size_t maxBytes, TaskCancellation* task) {
    const int fd = openDescriptor();
    // Registered before the lock is taken, so that cancelling a call still queued behind another
    // one also takes effect: the shutdown ends the blocked call that holds the lock.
    const auto registration = shutDownOnCancel(task);
    std::lock_guard lock(m_readLock);
    std::string buffer(maxBytes, '\0');
    const ssize_t count = platform::DescriptorIO::readSome(fd, buffer.data(), buffer.size());
    if (count < 0)
        throw AsyncVSockIOError::syscall("read", errno);
    if (count == 0)
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

void BlockingVSockChannel::writeEvery(std::string_view data, TaskCancellation* task) {
    const int fd = openDescriptor();
    const auto registration = shutDownOnCancel(task);
    std::lock_guard lock(m_writeLock);
    // writeAll returns the error number itself, with 0 for success.
    if (const int error = platform::DescriptorIO::writeAll(fd, data, data.size()))
        throw AsyncVSockIOError::syscall("write", error);
}

}  // namespace pelko::helper
