#pragma once
// A channel that makes blocking system calls on a descriptor in blocking mode. Reads are taken one
// at a time, and so are writes, so one read and one write can be in flight together. Cancelling
// the task of a blocked call shuts the socket down both ways, for every user of the channel: a
// read then ends as end of stream, a write with a syscall error.

#include "helper/guest/SocketDescriptorChannel.h"

#include <mutex>

namespace pelko::helper {

class BlockingVSockChannel final : public SocketDescriptorChannel {
public:
    // Clears O_NONBLOCK when the descriptor has it (failures to do so are ignored).
    BlockingVSockChannel(int fd, bool ownsFD);

protected:
    std::optional<std::string> readSome(std::size_t maxBytes, TaskCancellation* task) override;
    void writeEvery(std::string_view data, TaskCancellation* task) override;

private:
    TaskCancellation::Registration shutDownOnCancel(TaskCancellation* task);

    std::mutex m_readLock;
    std::mutex m_writeLock;
};

}  // namespace pelko::helper
