// Each socket is watched for what its two directions wait for: input for the direction it feeds,
// output for the direction that drains into it. A direction moves as much as the sockets take at
// once, bounded per wake so that one busy connection cannot hold up the others.
#include "helper/services/ForwardRelay.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/files/SplicePipe.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace pelko::helper {

using platform::UniqueFd;

namespace {

// Moves per direction and wake before the loop turns to other connections.
constexpr int movesPerWake = 16;

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

struct Direction {
    int from = -1;
    int to = -1;
    platform::SplicePipe pipe;
    std::string pending;  // bytes to send before anything of the pipe
    std::size_t pendingSent = 0;
    bool sourceEnded = false;
    bool done = false;
    bool wantsInput = false;
    bool wantsOutput = false;
};

class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(UniqueFd first, UniqueFd second, std::string toFirst, ForwardRelay::Completion completion)
        : m_first(std::move(first)), m_second(std::move(second)), m_completion(std::move(completion)) {
        m_toSecond.from = m_first.get();
        m_toSecond.to = m_second.get();
        m_toFirst.from = m_second.get();
        m_toFirst.to = m_first.get();
        m_toFirst.pending = std::move(toFirst);
    }

    void begin() {
        for (const int fd : {m_first.get(), m_second.get()}) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
                return finish(std::make_exception_ptr(AsyncVSockIOError::syscall("read", errno)));
        }
        auto& loop = ForwardRelay::loop();
        const std::weak_ptr<Relay> weak = weak_from_this();
        for (const int fd : {m_first.get(), m_second.get()}) {
            if (!loop.watch(fd, 0, [weak, fd](std::uint32_t events) {
                    if (const auto relay = weak.lock())
                        relay->onEvents(fd, events);
                }))
                return finish(std::make_exception_ptr(AsyncVSockIOError::syscall("read", errno)));
            m_watched.push_back(fd);
        }
        // Held by the loop's handlers through this reference until the relay ends.
        m_self = shared_from_this();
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
                return finish(std::make_exception_ptr(AsyncVSockIOError::syscall("read", error)));
        }
        pumpBoth();
    }

    void pumpBoth() {
        try {
            pump(m_toSecond);
            pump(m_toFirst);
        } catch (...) {
            return finish(std::current_exception());
        }
        if (m_toSecond.done && m_toFirst.done)
            return finish(nullptr);
        updateInterest(m_first.get(), m_toSecond.wantsInput, m_toFirst.wantsOutput, m_firstEvents);
        updateInterest(m_second.get(), m_toFirst.wantsInput, m_toSecond.wantsOutput, m_secondEvents);
    }

    static void pump(Direction& direction) {
        direction.wantsInput = false;
        direction.wantsOutput = false;
        for (int moves = 0; !direction.done; ++moves) {
            if (direction.pendingSent < direction.pending.size()) {
                const ssize_t sent = ::send(direction.to, direction.pending.data() + direction.pendingSent,
                                            direction.pending.size() - direction.pendingSent, MSG_NOSIGNAL);
                if (sent < 0 && wouldBlock(errno)) {
                    direction.wantsOutput = true;
                    return;
                }
                if (sent < 0 && errno != EINTR)
                    throw AsyncVSockIOError::syscall("write", errno);
                if (sent > 0)
                    direction.pendingSent += std::size_t(sent);
                continue;
            }
            if (moves >= movesPerWake) {
                // Yield: the other connections get their turn, and this one is woken again.
                direction.wantsInput = direction.pipe.buffered() == 0 && !direction.sourceEnded;
                direction.wantsOutput = !direction.wantsInput;
                return;
            }
            if (direction.pipe.buffered() > 0) {
                const ssize_t written = direction.pipe.drain(direction.to);
                if (written > 0)
                    continue;
                if (written == 0)
                    throw AsyncVSockIOError::syscall("write", EPIPE);
                if (!wouldBlock(errno))
                    throw AsyncVSockIOError::syscall("write", errno);
                direction.wantsOutput = true;
                return;
            }
            if (direction.sourceEnded) {
                if (::shutdown(direction.to, SHUT_WR) != 0 && errno != ENOTCONN)
                    throw AsyncVSockIOError::syscall("shutdown", errno);
                direction.done = true;
                return;
            }
            const ssize_t moved = direction.pipe.fill(direction.from);
            if (moved > 0)
                continue;
            if (moved == 0) {
                direction.sourceEnded = true;
                continue;
            }
            if (!wouldBlock(errno))
                throw AsyncVSockIOError::syscall("read", errno);
            direction.wantsInput = true;
            return;
        }
    }

    void updateInterest(int fd, bool input, bool output, std::uint32_t& current) {
        const std::uint32_t wanted = (input ? EPOLLIN | EPOLLRDHUP : 0u) | (output ? EPOLLOUT : 0u);
        if (wanted == current)
            return;
        current = wanted;
        ForwardRelay::loop().modify(fd, wanted);
    }

    void finish(std::exception_ptr failure) {
        auto& loop = ForwardRelay::loop();
        for (const int fd : m_watched)
            loop.unwatch(fd);
        m_watched.clear();
        m_first.reset();
        m_second.reset();
        const auto completion = std::move(m_completion);
        const auto keepAlive = std::move(m_self);
        if (completion)
            completion(failure);
    }

    UniqueFd m_first;
    UniqueFd m_second;
    Direction m_toSecond;
    Direction m_toFirst;
    std::uint32_t m_firstEvents = 0;
    std::uint32_t m_secondEvents = 0;
    std::vector<int> m_watched;
    ForwardRelay::Completion m_completion;
    std::shared_ptr<Relay> m_self;
};

}  // namespace

platform::EventLoop& ForwardRelay::loop() {
    static auto* const loop = new platform::EventLoop("PortForward");
    return *loop;
}

void ForwardRelay::start(UniqueFd first, UniqueFd second, std::string toFirst, Completion completion) {
    std::make_shared<Relay>(std::move(first), std::move(second), std::move(toFirst), std::move(completion))
        ->begin();
}

}  // namespace pelko::helper
