// The exchange is a small state machine on the loop's thread: writing while the request has bytes
// left, then reading, each call told not to wait (the connection itself stays as the device made
// it); the deadline is a timer of the same loop, so whichever comes first ends it.
#include "helper/guest/GuestRequestExchange.h"

#include "kit/protocol/PelkoClientError.h"
#include "platform/files/UniqueFd.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

namespace pelko::helper {
namespace {

using kit::PelkoClientError;
using platform::Result;

constexpr std::size_t writeSlice = 65536;
constexpr std::size_t readSize = 65536;
// What one exchange moves per wake of the loop before the loop's other work gets its turn: a large
// request or reply goes on at the next wake, its descriptor still being ready.
constexpr std::size_t bytesPerWake = 1024 * 1024;
// No guest reply carries more than the largest body it may be sent; past this it grows as it comes.
constexpr std::size_t maxReservedBytes = 256 * 1024 * 1024;

// The length a reply's header block announces, or 0 when it announces none it can be held to.
std::size_t announcedLength(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    std::string lowered(head);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lowered.find(name);
    if (at == std::string::npos)
        return 0;
    std::size_t value = 0;
    std::size_t i = at + name.size();
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t'))
        ++i;
    const auto [end, error] = std::from_chars(lowered.data() + i, lowered.data() + lowered.size(), value);
    return error == std::errc() && end != lowered.data() + i ? value : 0;
}

struct Exchange : std::enable_shared_from_this<Exchange> {
    platform::EventLoop& loop;
    platform::UniqueFd fd;
    // Sent one after the other, so that a large body is never copied behind its head.
    std::string head;
    std::string body;
    std::size_t written = 0;
    std::string reply;
    platform::Completion<std::string> completion;
    platform::EventLoop::TimerId deadline{};
    // What the next readiness of the descriptor goes on with: writing or reading.
    void (*step)(Exchange&, std::uint32_t events) = nullptr;
    bool watched = false;
    bool finished = false;
    bool headSeen = false;
    std::size_t headSearchedUpTo = 0;

    Exchange(platform::EventLoop& loop, platform::UniqueFd fd, std::string head, std::string body,
             platform::Completion<std::string> completion)
        : loop(loop),
          fd(std::move(fd)),
          head(std::move(head)),
          body(std::move(body)),
          completion(std::move(completion)) {}

    void begin(std::chrono::steady_clock::time_point until) {
        deadline = loop.after(until, [self = shared_from_this()] {
            self->finish(Result<std::string>::failure(PelkoClientError::timeout()));
        });
        write();
    }

    void write() {
        const std::size_t total = head.size() + body.size();
        for (std::size_t moved = 0; written < total;) {
            if (moved >= bytesPerWake)
                return await(EPOLLOUT, [](Exchange& self, std::uint32_t) { self.write(); });
            iovec pieces[2];
            int used = 0;
            std::size_t room = writeSlice;
            if (written < head.size()) {
                const std::size_t take = std::min(room, head.size() - written);
                pieces[used++] = {const_cast<char*>(head.data() + written), take};
                room -= take;
            }
            const std::size_t bodyAt = written < head.size() ? 0 : written - head.size();
            if (room > 0 && bodyAt < body.size())
                pieces[used++] = {const_cast<char*>(body.data() + bodyAt),
                                  std::min(room, body.size() - bodyAt)};
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = std::size_t(used);
            const ssize_t count = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count > 0) {
                written += std::size_t(count);
                moved += std::size_t(count);
            } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return await(EPOLLOUT, [](Exchange& self, std::uint32_t) { self.write(); });
            } else if (count < 0 && errno != EINTR) {
                return fail("Write failed", errno);
            }
        }
        ::shutdown(fd.get(), SHUT_WR);
        // The request's memory goes back before the reply's is taken.
        std::string().swap(body);
        // The guest answers only after it has read the request: nothing to read yet.
        await(EPOLLIN | EPOLLRDHUP, [](Exchange& self, std::uint32_t events) { self.read(events); });
    }

    void read(std::uint32_t events) {
        // Once the guest has closed its side, everything it sent is queued: a read that leaves room
        // in the buffer took the last of it, and the end needs no read of its own.
        const bool guestClosed = events & EPOLLRDHUP;
        char buffer[readSize];
        for (std::size_t taken = 0;;) {
            // The descriptor stays watched and ready: the rest is read at the next wake.
            if (taken >= bytesPerWake)
                return;
            const ssize_t count = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                taken += std::size_t(count);
                reply.append(buffer, std::size_t(count));
                reserveForBody();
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

    // Once the reply's header block is in, room for the body it announces is taken at once, so
    // that a large reply is not copied again and again as it grows.
    void reserveForBody() {
        if (headSeen)
            return;
        const auto end = reply.find("\r\n\r\n", headSearchedUpTo);
        if (end == std::string::npos) {
            headSearchedUpTo = reply.size() > 3 ? reply.size() - 3 : 0;
            return;
        }
        headSeen = true;
        const std::size_t length = announcedLength(std::string_view(reply).substr(0, end + 2));
        reply.reserve(end + 4 + std::min(length, maxReservedBytes));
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
                                 std::string head, std::string body,
                                 std::chrono::steady_clock::time_point deadline,
                                 platform::Completion<std::string> completion) {
    auto exchange = std::make_shared<Exchange>(loop, connection.release(), std::move(head), std::move(body),
                                               std::move(completion));
    if (loop.isCurrent())
        return exchange->begin(deadline);
    loop.post([exchange, deadline] { exchange->begin(deadline); });
}

}  // namespace pelko::helper
