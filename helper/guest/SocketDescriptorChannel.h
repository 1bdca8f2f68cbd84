#pragma once
// What both descriptor channels share: the descriptor under its lock, ownership, the half-close
// and the close.

#include "helper/guest/SocketChannel.h"

#include <mutex>

namespace pelko::helper {

class SocketDescriptorChannel : public SocketChannel {
public:
    // An owning channel closes the descriptor when it goes; a borrowing one never does.
    ~SocketDescriptorChannel() override;
    SocketDescriptorChannel(const SocketDescriptorChannel&) = delete;
    SocketDescriptorChannel& operator=(const SocketDescriptorChannel&) = delete;

    // ENOTCONN counts as done; other failures are syscall("shutdown", errno).
    void shutdownWrite() override;
    // Shuts the socket down both ways, which ends calls blocked in it; then closes the descriptor
    // when the channel owns it. A borrowed descriptor stays open for its owner to close.
    void close() noexcept override;

    bool ownsFD() const { return m_ownsFD; }

protected:
    SocketDescriptorChannel(int fd, bool ownsFD) : m_fd(fd), m_ownsFD(ownsFD) {}
    // The descriptor, or `closed` when the channel is closed or was given a negative one.
    int openDescriptor() const;
    // Ends calls blocked in the socket, as a cancelled blocking call needs.
    void shutdownBoth() const;

private:
    mutable std::mutex m_stateLock;
    int m_fd;
    const bool m_ownsFD;
    bool m_isClosed = false;
};

}  // namespace pelko::helper
