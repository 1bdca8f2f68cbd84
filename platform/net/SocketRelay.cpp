// Each socket is watched for what its two directions wait for: input for the direction it feeds,
// output for the direction that drains into it. A direction moves as much as the sockets take at
// once, bounded per wake so that one busy connection cannot hold up the others.
#include "platform/net/SocketRelay.h"

#include "platform/dispatch/EventLoop.h"
#include "platform/files/SplicePipe.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace pelko::platform {

namespace {

// Moves per direction and wake before the loop turns to other connections.
constexpr int movesPerWake = 16;

// What a Unix-domain socket may hold on its way to its reader. With the default (about 200 KiB) a
// bulk stream moves a little at a time, each step waiting for the reader's wake, at twice the
// relay's cost per byte; this is what a TCP connection's send buffer grows to by default (the
// kernel doubles what is asked for). It bounds memory and reserves none.
constexpr int unixSendBuffer = 2 << 20;

bool isUnixDomain(int fd) {
    int domain = AF_UNSPEC;
    socklen_t size = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

struct Direction {
    int from = -1;
    int to = -1;
    SplicePipe pipe;
    std::string pending;  // bytes to send before anything of the pipe
    std::size_t pendingSent = 0;
    bool sourceEnded = false;
    bool done = false;
    bool wantsInput = false;
    bool wantsOutput = false;
};

class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(EventLoop& loop, UniqueFd first, UniqueFd second, SocketRelay::Completion completion,
          std::string toFirst, std::string toSecond)
        : m_loop(loop),
          m_first(std::move(first)),
          m_second(std::move(second)),
          m_completion(std::move(completion)) {
        m_toSecond.from = m_first.get();
        m_toSecond.to = m_second.get();
        m_toSecond.pending = std::move(toSecond);
        m_toFirst.from = m_second.get();
        m_toFirst.to = m_first.get();
        m_toFirst.pending = std::move(toFirst);
    }

    void begin() {
        for (const int fd : {m_first.get(), m_second.get()}) {
            // A socket accepted or made non-blocking, as most are, costs no second call.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
                return finish(SocketRelay::Failure{"read", errno});
            // Where the kernel keeps its smaller default, the relay is only slower.
            if (isUnixDomain(fd))
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &unixSendBuffer, sizeof unixSendBuffer);
        }
        // Held by the loop's handlers through this reference until the relay ends.
        m_self = shared_from_this();
        // Each socket is registered once, with what the first moves leave it waiting for.
        pumpBoth();
    }

private:
    void onEvents(int fd, std::uint32_t events) {
        // An error is reported whatever the socket is watched for: take it now, or it wakes the
        // loop again and again.
        if (events & EPOLLERR) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0)
                return finish(SocketRelay::Failure{"read", error});
        }
        // Only the directions this socket's readiness concerns move: a wake costs no call on the
        // other direction's idle socket.
        const bool input = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
        const bool output = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
        const bool isFirst = fd == m_first.get();
        pumpDirections(isFirst ? input : output, isFirst ? output : input);
    }

    void pumpBoth() { pumpDirections(true, true); }

    void pumpDirections(bool toSecond, bool toFirst) {
        if (toSecond)
            if (auto failure = pump(m_toSecond); failure)
                return finish(std::move(failure));
        if (toFirst)
            if (auto failure = pump(m_toFirst); failure)
                return finish(std::move(failure));
        if (m_toSecond.done && m_toFirst.done)
            return finish(std::nullopt);
        if (!updateInterest(m_first.get(), m_toSecond.wantsInput, m_toFirst.wantsOutput, m_firstEvents) ||
            !updateInterest(m_second.get(), m_toFirst.wantsInput, m_toSecond.wantsOutput, m_secondEvents))
            return finish(SocketRelay::Failure{"read", errno});
    }

    static std::optional<SocketRelay::Failure> pump(Direction& direction) {
        direction.wantsInput = false;
        direction.wantsOutput = false;
        for (int moves = 0; !direction.done; ++moves) {
            if (direction.pendingSent < direction.pending.size()) {
                const ssize_t sent = ::send(direction.to, direction.pending.data() + direction.pendingSent,
                                            direction.pending.size() - direction.pendingSent, MSG_NOSIGNAL);
                if (sent < 0 && wouldBlock(errno)) {
                    direction.wantsOutput = true;
                    return std::nullopt;
                }
                if (sent < 0 && errno != EINTR)
                    return SocketRelay::Failure{"write", errno};
                if (sent > 0)
                    direction.pendingSent += std::size_t(sent);
                continue;
            }
            if (moves >= movesPerWake) {
                // Yield: the other connections get their turn, and this one is woken again.
                direction.wantsInput = direction.pipe.buffered() == 0 && !direction.sourceEnded;
                direction.wantsOutput = !direction.wantsInput;
                return std::nullopt;
            }
            if (direction.pipe.buffered() > 0) {
                const ssize_t written = direction.pipe.drain(direction.to);
                if (written > 0)
                    continue;
                if (written == 0)
                    return SocketRelay::Failure{"write", EPIPE};
                if (!wouldBlock(errno))
                    return SocketRelay::Failure{"write", errno};
                direction.wantsOutput = true;
                return std::nullopt;
            }
            if (direction.sourceEnded) {
                if (::shutdown(direction.to, SHUT_WR) != 0 && errno != ENOTCONN)
                    return SocketRelay::Failure{"shutdown", errno};
                direction.done = true;
                return std::nullopt;
            }
            const ssize_t moved = direction.pipe.fill(direction.from);
            if (moved > 0)
                continue;
            if (moved == 0) {
                direction.sourceEnded = true;
                continue;
            }
            if (!wouldBlock(errno))
                return SocketRelay::Failure{"read", errno};
            direction.wantsInput = true;
            return std::nullopt;
        }
        return std::nullopt;
    }

    // False, with errno set, when the loop refuses the socket.
    bool updateInterest(int fd, bool input, bool output, std::uint32_t& current) {
        const std::uint32_t wanted = (input ? EPOLLIN | EPOLLRDHUP : 0u) | (output ? EPOLLOUT : 0u);
        if (std::find(m_watched.begin(), m_watched.end(), fd) == m_watched.end()) {
            const std::weak_ptr<Relay> weak = weak_from_this();
            if (!m_loop.watch(fd, wanted, [weak, fd](std::uint32_t events) {
                    if (const auto relay = weak.lock())
                        relay->onEvents(fd, events);
                }))
                return false;
            m_watched.push_back(fd);
            current = wanted;
            return true;
        }
        if (wanted != current) {
            current = wanted;
            m_loop.modify(fd, wanted);
        }
        return true;
    }

    void finish(std::optional<SocketRelay::Failure> failure) {
        for (const int fd : m_watched)
            m_loop.unwatch(fd);
        m_watched.clear();
        m_first.reset();
        m_second.reset();
        const auto completion = std::move(m_completion);
        const auto keepAlive = std::move(m_self);
        if (completion)
            completion(std::move(failure));
    }

    EventLoop& m_loop;
    UniqueFd m_first;
    UniqueFd m_second;
    Direction m_toSecond;
    Direction m_toFirst;
    std::uint32_t m_firstEvents = 0;
    std::uint32_t m_secondEvents = 0;
    std::vector<int> m_watched;
    SocketRelay::Completion m_completion;
    std::shared_ptr<Relay> m_self;
};

}  // namespace

void SocketRelay::start(EventLoop& loop, UniqueFd first, UniqueFd second, Completion completion,
                        std::string toFirst, std::string toSecond) {
    std::make_shared<Relay>(loop, std::move(first), std::move(second), std::move(completion),
                            std::move(toFirst), std::move(toSecond))
        ->begin();
}

}  // namespace pelko::platform
