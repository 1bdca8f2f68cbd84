// The relay is a small state machine on the loop's thread: the request (head, then the client's
// body) goes to the guest, then the guest's reply head is read and either passed on with its body
// or collected whole and answered. Both descriptors are watched only for what the relay waits for,
// so a side that runs ahead is left unread, and the kernel's buffers hold it back.
#include "helper/runtime/HostAPIRelay.h"

#include "helper/runtime/HostAPIRequestReader.h"
#include "kit/protocol/PelkoClientError.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelko::helper {
namespace {

using kit::PelkoClientError;
using platform::Result;

// What one relay moves per wake of the loop before the loop's other connections get their turn.
constexpr std::size_t bytesPerWake = 1024 * 1024;
constexpr std::string_view separator = "\r\n\r\n";
// What the relay's Unix-domain sockets may hold on their way to their readers: with the default
// (about 200 KiB) a large body moves a little per wake of the reader, each step waiting for the
// other side. It bounds memory and reserves none.
constexpr int sendBufferBytes = 2 << 20;
constexpr std::uint32_t readable = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t writable = EPOLLOUT;

void widenSendBuffer(int fd) {
    // Where the kernel keeps its smaller default, the relay is only slower.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
}

std::exception_ptr connectionError(const char* what, int error) {
    return std::make_exception_ptr(
        PelkoClientError::connectionFailed(std::string(what) + ": errno " + std::to_string(error)));
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

HostAPIRelay::HostAPIRelay(platform::EventLoop& loop, int clientFd, std::string received, Road road,
                           Finished finished)
    : m_loop(loop),
      m_client(clientFd),
      m_road(std::move(road)),
      m_finished(std::move(finished)),
      m_prefix(std::move(received)),
      m_buffer(std::make_unique_for_overwrite<char[]>(heldBytes)),
      m_left(m_road.bodyLength - std::min(m_road.bodyLength, m_prefix.size())) {
    // Bytes past the announced length are no part of the request; the room the reader took for
    // the whole body is not kept.
    m_prefix.resize(std::min(m_prefix.size(), m_road.bodyLength));
    m_prefix.shrink_to_fit();
}

std::shared_ptr<HostAPIRelay> HostAPIRelay::start(platform::EventLoop& loop, int clientFd,
                                                  std::string received, Road road, Finished finished) {
    auto relay = std::make_shared<HostAPIRelay>(loop, clientFd, std::move(received), std::move(road),
                                                std::move(finished));
    const std::weak_ptr<HostAPIRelay> weak = relay;
    relay->m_road.connect([weak, &loop](Result<PelkoClient::StreamedRequest> result) {
        auto shared = std::make_shared<Result<PelkoClient::StreamedRequest>>(std::move(result));
        const auto deliver = [weak, shared] {
            if (const auto alive = weak.lock())
                alive->connected(std::move(*shared));
        };
        if (loop.isCurrent())
            deliver();
        else
            loop.post(deliver);
    });
    // The client's body is read meanwhile, as far as the relay may hold it.
    if (relay->m_stage == Stage::sendingRequest && !relay->m_guest)
        relay->step();
    return relay;
}

bool HostAPIRelay::waitsForClient() const {
    switch (m_stage) {
        case Stage::sendingRequest:
            return m_left > 0 && room() > 0;
        case Stage::passingReply:
            return held() > 0;
        default:
            return false;
    }
}

void HostAPIRelay::expire() {
    if (m_stage == Stage::sendingRequest)
        return finish(HostAPIResponse::error(408, "Request timed out"));
    finish(std::nullopt);
}

void HostAPIRelay::connected(Result<PelkoClient::StreamedRequest> result) {
    if (m_stage == Stage::done)
        return;
    if (!result.ok()) {
        failGuest(result.error());
        return step();
    }
    auto request = std::move(result).value();
    m_guest = request.connection.release();
    if (m_road.bodyLength > 0)
        widenSendBuffer(m_guest.get());
    m_patience = std::max(Clock::duration::zero(), request.deadline - Clock::now());
    armDeadline();
    // Nothing was sent yet: the head goes before the body bytes already held.
    m_prefix.insert(0, request.head);
    step();
}

void HostAPIRelay::armDeadline() {
    if (m_deadline)
        m_loop.cancel(*m_deadline);
    m_deadline = m_loop.after(Clock::now() + m_patience, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->m_deadline.reset();
        // Once the client has its reply head, a late guest can only cut the body short.
        if (self->m_stage == Stage::passingReply)
            return self->finish(std::nullopt);
        self->finish(self->m_road.answer(Result<std::string>::failure(PelkoClientError::timeout())));
    });
}

void HostAPIRelay::failGuest(std::exception_ptr error) {
    m_guestFailure = std::move(error);
    if (m_guestEvents != 0)
        m_loop.unwatch(m_guest.get());
    m_guestEvents = 0;
    m_guest.reset();
    dropHeld();
}

void HostAPIRelay::dropHeld() {
    m_prefix.clear();
    m_prefixSent = 0;
    m_begin = m_end = 0;
}

void HostAPIRelay::step() {
    const auto self = shared_from_this();
    std::size_t budget = bytesPerWake;
    const std::uint64_t guestMovedBefore = m_guestMoved;
    // Each stage returns true when it handed over to the next one, which then goes on at once.
    for (;;) {
        bool next = false;
        switch (m_stage) {
            case Stage::sendingRequest:
                next = stepRequest(budget);
                break;
            case Stage::awaitingReplyHead:
                next = stepReplyHead(budget);
                break;
            case Stage::collectingReply:
                next = stepCollecting(budget);
                break;
            case Stage::passingReply:
                next = stepPassing(budget);
                break;
            case Stage::done:
                return;
        }
        if (!next)
            break;
    }
    if (m_stage == Stage::done)
        return;
    // The guest has the request's time for each step of its own, not for the whole exchange: a
    // client that sends or takes a large body slowly is bounded by the sweep, not by the guest.
    if (m_guestMoved != guestMovedBefore && m_guest)
        armDeadline();
    // Watch only for what the relay waits for: a side that is not to move now is not woken for.
    std::uint32_t client = 0;
    std::uint32_t guest = 0;
    switch (m_stage) {
        case Stage::sendingRequest:
            client = m_left > 0 && room() > 0 ? readable : 0;
            guest = m_guest && held() > 0 ? writable : 0;
            break;
        case Stage::awaitingReplyHead:
        case Stage::collectingReply:
            guest = readable;
            break;
        case Stage::passingReply:
            client = held() > 0 ? writable : 0;
            guest = m_left > 0 && room() > 0 ? readable : 0;
            break;
        case Stage::done:
            return;
    }
    watch(m_client, m_clientEvents, client);
    if (m_guest)
        watch(m_guest.get(), m_guestEvents, guest);
}

bool HostAPIRelay::stepRequest(std::size_t& budget) {
    while (budget > 0) {
        bool moved = false;
        if (m_left > 0 && room() > 0) {
            const ssize_t count = readInto(m_client, std::min(m_left, budget));
            if (count == 0) {
                // The body ended before its announced length: the guest is left without it, so
                // nothing of it is stored anywhere.
                finish(HostAPIResponse::error(400, "Request body cut short"));
                return false;
            }
            if (count < 0 && !wouldBlock(errno)) {
                finish(std::nullopt);
                return false;
            }
            if (count > 0) {
                m_left -= std::size_t(count);
                budget -= std::min(budget, std::size_t(count));
                moved = true;
            }
        }
        if (m_guestFailure) {
            // Read to its end and dropped, so that the client is answered rather than reset.
            dropHeld();
        } else if (m_guest && held() > 0) {
            const ssize_t count = sendHeld(m_guest.get());
            m_guestMoved += std::uint64_t(std::max<ssize_t>(count, 0));
            if (count < 0 && !wouldBlock(errno)) {
                failGuest(connectionError("Write failed", errno));
                continue;
            }
            moved = moved || count > 0;
        }
        if (m_left == 0 && held() == 0) {
            if (m_guestFailure) {
                finish(m_road.answer(Result<std::string>::failure(m_guestFailure)));
                return false;
            }
            if (!m_guest)
                return false;  // the connection is still being opened
            ::shutdown(m_guest.get(), SHUT_WR);
            m_prefix = std::string();
            m_prefixSent = 0;
            m_stage = m_road.passOn ? Stage::awaitingReplyHead : Stage::collectingReply;
            return true;
        }
        if (!moved)
            return false;
    }
    return false;
}

bool HostAPIRelay::appendFromGuest(std::size_t& budget, std::size_t most) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::recv(m_guest.get(), buffer, std::min(sizeof buffer, most), MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && wouldBlock(errno))
            return false;
        if (count < 0) {
            finish(m_road.answer(Result<std::string>::failure(connectionError("Read failed", errno))));
            return false;
        }
        if (count == 0) {
            finish(m_road.answer(Result<std::string>::success(std::move(m_reply))));
            return false;
        }
        budget -= std::min(budget, std::size_t(count));
        m_lastProgress = Clock::now();
        m_guestMoved += std::size_t(count);
        m_reply.append(buffer, std::size_t(count));
        return true;
    }
}

bool HostAPIRelay::stepReplyHead(std::size_t& budget) {
    while (budget > 0) {
        if (!appendFromGuest(budget, 16384))
            return false;
        const std::size_t from = m_replySearchedUpTo >= 3 ? m_replySearchedUpTo - 3 : 0;
        const auto end = m_reply.find(separator, from);
        m_replySearchedUpTo = m_reply.size();
        if (end == std::string::npos) {
            // A head this long is no head the reply can be passed on with: it is answered whole.
            if (m_reply.size() > HostAPIRequestReader::maxHeaderBytes) {
                m_stage = Stage::collectingReply;
                return true;
            }
            continue;
        }
        auto passed = m_road.passOn(std::string_view(m_reply).substr(0, end));
        if (!passed) {
            m_stage = Stage::collectingReply;
            return true;
        }
        const std::string_view bodyStart =
            std::string_view(m_reply).substr(end + separator.size(), passed->second);
        m_prefix = std::move(passed->first);
        m_prefix.append(bodyStart);
        m_prefixSent = 0;
        m_left = passed->second - bodyStart.size();
        widenSendBuffer(m_client);
        m_reply = std::string();
        m_stage = Stage::passingReply;
        return true;
    }
    return false;
}

bool HostAPIRelay::stepCollecting(std::size_t& budget) {
    while (budget > 0)
        if (!appendFromGuest(budget, 65536))
            return false;
    return false;
}

bool HostAPIRelay::stepPassing(std::size_t& budget) {
    while (budget > 0) {
        bool moved = false;
        if (m_left > 0 && room() > 0) {
            const ssize_t count = readInto(m_guest.get(), std::min(m_left, budget));
            // A guest that ends early or fails leaves the client what came and then a body
            // shorter than its head announced, which is how it learns that the reply was cut short.
            if (count == 0 || (count < 0 && !wouldBlock(errno))) {
                m_left = 0;
                continue;
            }
            if (count > 0) {
                m_left -= std::size_t(count);
                budget -= std::min(budget, std::size_t(count));
                m_guestMoved += std::size_t(count);
                moved = true;
            }
        }
        if (held() > 0) {
            const ssize_t count = sendHeld(m_client);
            if (count < 0 && !wouldBlock(errno)) {
                finish(std::nullopt);  // the client went away
                return false;
            }
            moved = moved || count > 0;
        }
        if (m_left == 0 && held() == 0) {
            finish(std::nullopt);
            return false;
        }
        if (!moved)
            return false;
    }
    return false;
}

ssize_t HostAPIRelay::readInto(int fd, std::size_t left) {
    // Room is made at the front once what was sent from there is no longer needed.
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_begin >= heldBytes / 2 || m_end == heldBytes) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    const std::size_t want = std::min(left, heldBytes - m_end);
    ssize_t count;
    do {
        count = ::recv(fd, m_buffer.get() + m_end, want, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        m_end += std::size_t(count);
        m_lastProgress = Clock::now();
    }
    return count;
}

ssize_t HostAPIRelay::sendHeld(int fd) {
    iovec pieces[2];
    int used = 0;
    if (m_prefixSent < m_prefix.size())
        pieces[used++] = {m_prefix.data() + m_prefixSent, m_prefix.size() - m_prefixSent};
    if (m_begin < m_end)
        pieces[used++] = {m_buffer.get() + m_begin, m_end - m_begin};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = std::size_t(used);
    ssize_t count;
    do {
        count = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count <= 0)
        return count;
    std::size_t sent = std::size_t(count);
    const std::size_t fromPrefix = std::min(sent, m_prefix.size() - m_prefixSent);
    m_prefixSent += fromPrefix;
    m_begin += sent - fromPrefix;
    if (m_prefixSent == m_prefix.size()) {
        m_prefix.clear();
        m_prefixSent = 0;
    }
    m_lastProgress = Clock::now();
    return count;
}

void HostAPIRelay::watch(int fd, std::uint32_t& current, std::uint32_t wanted) {
    if (wanted == current)
        return;
    bool ok = true;
    if (wanted == 0)
        m_loop.unwatch(fd);
    else if (current == 0)
        ok = m_loop.watch(fd, wanted, [self = shared_from_this()](std::uint32_t) { self->step(); });
    else
        ok = m_loop.modify(fd, wanted);
    current = ok ? wanted : 0;
    if (!ok)
        finish(std::nullopt);
}

void HostAPIRelay::finish(std::optional<HostAPIResponse> reply) {
    if (m_stage == Stage::done)
        return;
    m_stage = Stage::done;
    if (m_deadline)
        m_loop.cancel(*m_deadline);
    if (m_clientEvents != 0)
        m_loop.unwatch(m_client);
    if (m_guestEvents != 0)
        m_loop.unwatch(m_guest.get());
    m_clientEvents = m_guestEvents = 0;
    // Closing the guest's end before its request was whole makes the guest drop what it received.
    m_guest.reset();
    m_prefix = std::string();
    m_buffer.reset();
    m_reply = std::string();
    auto finished = std::move(m_finished);
    finished(std::move(reply));
}

}  // namespace pelko::helper
