// The exchange is a small state machine on the loop's thread: writing while the request has bytes
// left, then reading, each call told not to wait (the connection itself stays as the device made
// it); the deadline is a timer of the same loop, so whichever comes first ends it.
#include "helper/guest/GuestRequestExchange.h"

#include "kit/protocol/PelkoClientError.h"
#include "platform/files/UniqueFd.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace pelko::helper {
namespace {

using kit::PelkoClientError;
using platform::Result;

constexpr std::size_t writeSlice = 65536;
constexpr std::size_t readSize = 65536;

struct Exchange : std::enable_shared_from_this<Exchange> {
    platform::EventLoop& loop;
    platform::UniqueFd fd;
    std::string request;
    std::size_t written = 0;
    std::string reply;
    platform::Completion<std::string> completion;
    platform::EventLoop::TimerId deadline{};
    // What the next readiness of the descriptor goes on with: writing or reading.
    void (*step)(Exchange&, std::uint32_t events) = nullptr;
    bool watched = false;
    bool finished = false;

    Exchange(platform::EventLoop& loop, platform::UniqueFd fd, std::string request,
             platform::Completion<std::string> completion)
        : loop(loop), fd(std::move(fd)), request(std::move(request)), completion(std::move(completion)) {}

    void begin(std::chrono::steady_clock::time_point until) {
        deadline = loop.after(until, [self = shared_from_this()] {
            self->finish(Result<std::string>::failure(PelkoClientError::timeout()));
        });
        write();
    }

    void write() {
        while (written < request.size()) {
            const std::size_t slice = std::min(writeSlice, request.size() - written);
            const ssize_t count =
                ::send(fd.get(), request.data() + written, slice, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count > 0) {
                written += std::size_t(count);
            } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return await(EPOLLOUT, [](Exchange& self, std::uint32_t) { self.write(); });
            } else if (count < 0 && errno != EINTR) {
                return fail("Write failed", errno);
            }
        }
        ::shutdown(fd.get(), SHUT_WR);
        // The guest answers only after it has read the request: nothing to read yet.
        await(EPOLLIN | EPOLLRDHUP, [](Exchange& self, std::uint32_t events) { self.read(events); });
    }

    void read(std::uint32_t events) {
        // Once the guest has closed its side, everything it sent is queued: a read that leaves room
        // in the buffer took the last of it, and the end needs no read of its own.
        const bool guestClosed = events & EPOLLRDHUP;
        char buffer[readSize];
        for (;;) {
            const ssize_t count = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                reply.append(buffer, std::size_t(count));
                if (guestClosed && std::size_t(count) < sizeof buffer)
                    return finish(Result<std::string>::success(std::move(reply)));
            } else if (count == 0) {
                return finish(Result<std::string>::success(std::move(reply)));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else if (errno != EINTR) {
                return fail("Read failed", errno);
            }
        }
    }

    void await(std::uint32_t events, void (*next)(Exchange&, std::uint32_t)) {
        step = next;
        if (watched) {
            if (!loop.modify(fd.get(), events))
                fail("Cannot wait for the guest", errno);
            return;
        }
        watched = loop.watch(fd.get(), events, [self = shared_from_this()](std::uint32_t ready) {
            if (!self->finished)
                self->step(*self, ready);
        });
        if (!watched)
            fail("Cannot wait for the guest", errno);
    }

    void fail(const char* what, int error) {
        finish(Result<std::string>::failure(
            PelkoClientError::connectionFailed(std::string(what) + ": errno " + std::to_string(error))));
    }

    void finish(Result<std::string> outcome) {
        if (finished)
            return;
        finished = true;
        loop.cancel(deadline);
        // The reply goes on before the connection is let go: that wakes the guest, which has
        // nothing left to do but close its end.
        const auto release = [](Exchange* self) {
            if (self->watched)
                self->loop.unwatch(self->fd.get());
            self->fd.reset();
        };
        const std::unique_ptr<Exchange, decltype(release)> releasing(this, release);
        auto done = std::move(completion);
        done(std::move(outcome));
    }
};

}  // namespace

void GuestRequestExchange::start(platform::EventLoop& loop, platform::VirtioSocketConnection connection,
                                 std::string request, std::chrono::steady_clock::time_point deadline,
                                 platform::Completion<std::string> completion) {
    auto exchange =
        std::make_shared<Exchange>(loop, connection.release(), std::move(request), std::move(completion));
    if (loop.isCurrent())
        return exchange->begin(deadline);
    loop.post([exchange, deadline] { exchange->begin(deadline); });
}

}  // namespace pelko::helper
