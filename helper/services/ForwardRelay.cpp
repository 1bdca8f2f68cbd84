// One direction runs on a global queue, the other on the calling thread; each moves its bytes
// through a splice pipe of its own and waits in poll(2) for its socket and for the eventfd that the
// failing direction writes to end the other.
#include "helper/services/ForwardRelay.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "helper/guest/BothWays.h"
#include "platform/files/SplicePipe.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::helper {

using platform::UniqueFd;

namespace {

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Waits until the socket is ready for `events`; a signal on `stop` ends the direction.
void waitFor(int fd, short events, int stop) {
    pollfd entries[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    while (::poll(entries, 2, -1) < 0) {
        if (errno != EINTR)
            throw AsyncVSockIOError::syscall("poll", errno);
    }
    if (entries[1].revents & POLLIN)
        throw AsyncVSockIOError::cancelled();
}

void relayOneWay(int from, int to, int stop) {
    platform::SplicePipe pipe;
    for (;;) {
        const ssize_t moved = pipe.fill(from);
        if (moved == 0) {
            if (::shutdown(to, SHUT_WR) != 0 && errno != ENOTCONN)
                throw AsyncVSockIOError::syscall("shutdown", errno);
            return;
        }
        if (moved < 0) {
            if (!wouldBlock(errno))
                throw AsyncVSockIOError::syscall("read", errno);
            waitFor(from, POLLIN, stop);
            continue;
        }
        while (pipe.buffered() > 0) {
            const ssize_t written = pipe.drain(to);
            if (written > 0)
                continue;
            if (written == 0)
                throw AsyncVSockIOError::syscall("write", EPIPE);
            if (!wouldBlock(errno))
                throw AsyncVSockIOError::syscall("write", errno);
            waitFor(to, POLLOUT, stop);
        }
    }
}

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw AsyncVSockIOError::syscall("read", errno);
}

}  // namespace

void relayBidirectional(int first, int second) {
    makeNonBlocking(first);
    makeNonBlocking(second);
    const UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0)
        throw AsyncVSockIOError::syscall("read", errno);

    runBothWays([&] { relayOneWay(first, second, stop.get()); },
                [&] { relayOneWay(second, first, stop.get()); },
                [&] {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof(one));
                });
}

}  // namespace pelko::helper
