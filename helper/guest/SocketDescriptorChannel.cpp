/*
 * Keeps the descriptor and ends its use in stages. Calls fetch the number through
 * openDescriptor(), which holds the lock only for the lookup. close() marks the channel closed and
 * shuts the socket down under the lock, then closes an owned descriptor outside it.
 */
#include "helper/guest/SocketDescriptorChannel.h"

#include "helper/guest/AsyncVSockIOError.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::helper {

SocketDescriptorChannel::~SocketDescriptorChannel() {
    if (m_ownsFD)
        close();
}

int SocketDescriptorChannel::openDescriptor() const {
    std::lock_guard lock(m_stateLock);
    if (m_isClosed || m_fd < 0)
        throw AsyncVSockIOError::closed();
    return m_fd;
}

void SocketDescriptorChannel::shutdownWrite() {
    const int fd = openDescriptor();
    if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN)
        throw AsyncVSockIOError::syscall("shutdown", errno);
}

void SocketDescriptorChannel::shutdownBoth() const {
    // Under the lock: the descriptor cannot be closed, and its number reused, meanwhile.
    std::lock_guard lock(m_stateLock);
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

void SocketDescriptorChannel::close() noexcept {
    int fd;
    {
        std::lock_guard lock(m_stateLock);
        if (m_isClosed)
            return;
        m_isClosed = true;
        fd = m_fd;
        // Taking the number out under the lock lets just one caller reach ::close, however many
        // threads call close().
        m_fd = -1;
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (fd >= 0 && m_ownsFD)
        ::close(fd);
}

}  // namespace pelko::helper
