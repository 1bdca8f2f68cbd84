// A wait polls the descriptor together with an eventfd that the task's cancellation signals, so a
// cancelled wait ends at once whatever the peer does.
#include "helper/guest/AsyncVSockIO.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelko::helper {

namespace {

// Takes the error number as an argument so that errno is read before the string building here can
// overwrite it.
[[noreturn]] void failFlags(const char* what, int fd, int error) {
    throw std::runtime_error(std::string("[AsyncVSockIO] ") + what + ": fd=" + std::to_string(fd) +
                             " errno=" + std::to_string(error) + " (" + std::strerror(error) + ")");
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A null task means that the call cannot be cancelled, so there is nothing to check.
void throwIfCancelled(const TaskCancellation* task) {
    if (task && task->isCancelled())
        throw AsyncVSockIOError::cancelled();
}

// The eventfd that a cancellation makes readable; closed after the registration that writes it.
class CancellationSignal {
public:
    // Without a task no eventfd is made, and waitFor then polls the socket alone.
    explicit CancellationSignal(TaskCancellation* task) {
        if (!task)
            return;
        m_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_fd)
            throw AsyncVSockIOError::syscall("read", errno);
        // Adding 1 to the eventfd's counter makes it readable, which wakes the poll. The handler
        // captures the descriptor's number, so the registration must end before the eventfd is
        // closed.
        m_registration = task->onCancel([fd = m_fd.get()] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
        });
    }
    int fd() const { return m_fd.get(); }

private:
    // Declared first, so destroyed last: the registration's handler writes to it until it ends.
    platform::UniqueFd m_fd;
    TaskCancellation::Registration m_registration;
};

// Runs before the channel exists, so a refused descriptor is never closed by it.
int nonBlocking(int fd) {
    // Reads the flags first so that O_NONBLOCK is added to them and the others stay set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        failFlags("Failed to read fd flags", fd, errno);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        failFlags("Failed to set O_NONBLOCK", fd, errno);
    return fd;
}

}  // namespace

AsyncVSockIO::AsyncVSockIO(int fd, bool ownsFD) : SocketDescriptorChannel(nonBlocking(fd), ownsFD) {}

// Tries the read first and waits only when the socket has nothing to give, then starts over.
// Returns what one read delivers, which may be less than maxBytes, or nullopt at end of stream.
std::optional<std::string> AsyncVSockIO::readSome(std::size_t maxBytes, TaskCancellation* task) {
    for (;;) {
        throwIfCancelled(task);
        const int fd = openDescriptor();
        std::string buffer(maxBytes, '\0');
        const ssize_t count = platform::DescriptorIO::readSome(fd, buffer.data(), buffer.size());
        if (count > 0) {
            buffer.resize(static_cast<std::size_t>(count));
            return buffer;
        }
        if (count == 0)
            return std::nullopt;
        if (!wouldBlock(errno))
            throw AsyncVSockIOError::syscall("read", errno);
        waitForReadability(task);
    }
}

void AsyncVSockIO::writeEvery(std::string_view data, TaskCancellation* task) {
    // Counts the bytes already accepted. If 10 bytes are to go and the first write takes 6, the
    // next one offers the remaining 4. Empty data returns without a system call. When an error or
    // a cancellation ends the loop, the bytes before the offset have already been sent.
    std::size_t offset = 0;
    while (offset < data.size()) {
        throwIfCancelled(task);
        const int fd = openDescriptor();
        const ssize_t count =
            platform::DescriptorIO::writeSome(fd, data.data() + offset, data.size() - offset);
        if (count > 0) {
            offset += static_cast<std::size_t>(count);
            continue;
        }
        // A write that accepts nothing sets no errno, and repeating it could spin forever, so it
        // is reported as a broken pipe.
        if (count == 0)
            throw AsyncVSockIOError::syscall("write", EPIPE);
        if (!wouldBlock(errno))
            throw AsyncVSockIOError::syscall("write", errno);
        waitForWritability(task);
    }
}

void AsyncVSockIO::waitFor(short events, TaskCancellation* task) {
    throwIfCancelled(task);
    const int fd = openDescriptor();
    const CancellationSignal cancellation(task);
    // poll also reports a hang-up or a socket error without being asked; the wait then ends
    // normally and the caller's retried read or write finds out which it was.
    pollfd entries[2] = {{fd, events, 0}, {cancellation.fd(), POLLIN, 0}};
    const nfds_t count = cancellation.fd() >= 0 ? 2 : 1;
    int ready;
    // A signal handler may interrupt poll. As there is no timeout to adjust, the same wait can
    // simply begin again.
    do {
        ready = ::poll(entries, count, -1);
    } while (ready < 0 && errno == EINTR);
    // Cancellation wins even when the socket became ready at the same moment. The counter is never
    // read back, since the eventfd serves this one wait only.
    if (count == 2 && (entries[1].revents & POLLIN))
        throw AsyncVSockIOError::cancelled();
}

}  // namespace pelko::helper
