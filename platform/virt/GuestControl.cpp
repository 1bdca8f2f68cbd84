// A non-blocking exchange under one deadline, so that a paused or hung guest costs the caller the
// timeout and no more.
#include "platform/virt/GuestControl.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/net/UnixSocketAddress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace pelko::platform {

namespace {

using Clock = std::chrono::steady_clock;
// Answer lines are small JSON objects; anything longer is not the protocol.
constexpr std::size_t kLongestAnswerLine = 1 << 20;
// The most raw data one answer may announce: 256 * 1024 * 1024 = 268435456 bytes. The announced
// length is checked against this before any waiting for the data starts, so a wild number cannot
// make the buffer grow without bound.
constexpr std::size_t kLargestData = std::size_t(256) << 20;

// A non-blocking local stream socket of our own.
UniqueFd localSocket() {
    // Non-blocking, so that connect, read and write come back with EAGAIN instead of stalling, and
    // the waiting is done where the deadline is known.
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Rounds down and never goes below 0: with 0.9 ms left, or with the deadline long past, the answer
// is 0. A negative number must not reach poll, which would take it as "wait for ever".
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Shared by the wait in poll and the connect loop, so that running out of time has the same kind
// and sentence wherever it happens.
GuestControlError timedOut() {
    return GuestControlError(GuestControlError::Kind::timedOut, "The guest did not answer in time.");
}

// Waits until the descriptor is ready for the events or the deadline passes.
void await(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Built anew, with the time left worked out anew, on each round: a signal that interrupts
        // poll does not extend the deadline.
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
        // Also true for a hang-up or an error on the descriptor; the caller's next read or write
        // then finds out which.
        if (ready > 0)
            return;
        if (ready == 0)
            throw timedOut();
        if (errno != EINTR)
            throw GuestControlError(
                GuestControlError::Kind::unreachable,
                std::string("Waiting for the guest failed: ") + std::strerror(errno) + ".");
    }
}

// Keeps count of what the socket has taken, since one write may take only part: of 100 bytes with
// 60 taken, the next write starts at byte 60. It waits only after EAGAIN, so a request that fits
// the socket's buffer goes out without a poll.
void writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = DescriptorIO::writeSome(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            await(fd, POLLOUT, deadline);
        } else {
            // A write that takes nothing has no peer left to take anything.
            const int error = n < 0 ? errno : EPIPE;
            throw GuestControlError(
                GuestControlError::Kind::unreachable,
                std::string("The guest closed its control channel: ") + std::strerror(error) + ".");
        }
    }
}

// Reads into the buffer until it holds at least `wanted` bytes (or a newline, when wanted is 0).
void readUntil(int fd, std::string& buffer, std::size_t wanted, Clock::time_point deadline) {
    char chunk[65536];
    while (wanted ? buffer.size() < wanted : buffer.find('\n') == std::string::npos) {
        // Tested between reads and only while no newline has come, so the buffer stays within the
        // limit plus one chunk.
        if (!wanted && buffer.size() > kLongestAnswerLine)
            throw GuestControlError(GuestControlError::Kind::malformed,
                                    "The guest's answer line is too long.");
        const ssize_t n = DescriptorIO::readSome(fd, chunk, sizeof chunk);
        if (n > 0) {
            // A chunk is taken as it comes, so the buffer can end up holding more than was asked
            // for. The caller has to split off or cut what lies beyond.
            buffer.append(chunk, std::size_t(n));
        } else if (n == 0) {
            // End of stream before the condition is met is a broken answer, not an unreachable
            // guest: the connection had been made.
            throw GuestControlError(GuestControlError::Kind::malformed,
                                    "The guest closed its control channel before answering in full.");
        } else if (errno == EAGAIN) {
            await(fd, POLLIN, deadline);
        } else {
            throw GuestControlError(
                GuestControlError::Kind::unreachable,
                std::string("Reading the guest's answer failed: ") + std::strerror(errno) + ".");
        }
    }
}

}  // namespace

// One attempt with no waiting: a full backlog (EAGAIN) counts as not accepting. No request is sent
// on the connection.
bool guestSocketAccepts(const std::filesystem::path& socket) {
    const auto address = unixSocketAddress(socket);
    const UniqueFd connection = localSocket();
    return connection.get() >= 0 && address && connectUnixSocket(connection.get(), *address) == 0;
}

GuestControlReply sendGuestControlRequest(const std::filesystem::path& socket, const nlohmann::json& request,
                                          std::chrono::milliseconds timeout) {
    // Taken before anything else, so connecting, writing and both reads draw on the same
    // allowance.
    const auto deadline = Clock::now() + timeout;
    const auto address = unixSocketAddress(socket);
    if (!address)
        throw GuestControlError(GuestControlError::Kind::unreachable,
                                "The control socket path '" + socket.string() + "' is too long.");
    const UniqueFd connection = localSocket();
    if (connection.get() < 0)
        throw GuestControlError(GuestControlError::Kind::unreachable,
                                std::string("No socket for the guest: ") + std::strerror(errno) + ".");
    // A full backlog (a paused guest) answers EAGAIN at once; try again until the deadline.
    for (;;) {
        const int error = connectUnixSocket(connection.get(), *address);
        if (error == 0)
            break;
        if (error != EAGAIN)
            throw GuestControlError(
                GuestControlError::Kind::unreachable,
                "The guest's control channel does not answer: " + std::string(std::strerror(error)) + ".");
        // Checked after the attempt, so even a timeout of zero gets one try at connecting.
        if (millisecondsLeft(deadline) == 0)
            throw timedOut();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // newline added here is the only one and ends the request.
    writeAll(connection.get(), request.dump() + "\n", deadline);
    std::string buffer;
    readUntil(connection.get(), buffer, 0, deadline);
    const std::size_t newline = buffer.find('\n');
    GuestControlReply reply;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next check as malformed.
    reply.answer = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
    if (!reply.answer.is_object())
        throw GuestControlError(GuestControlError::Kind::malformed,
                                "The guest's answer is not a JSON object.");
    // Looked at before "ok", so an answer with both is a refusal. An error that is not a string is
    // passed on as its JSON text.
    if (const auto error = reply.answer.find("error"); error != reply.answer.end())
        throw GuestControlError(GuestControlError::Kind::refused,
                                error->is_string() ? error->get<std::string>() : error->dump());
    if (const auto ok = reply.answer.find("ok"); ok == reply.answer.end() || *ok != true)
        throw GuestControlError(GuestControlError::Kind::malformed,
                                "The guest's answer is neither ok nor an error.");
    // The read that brought the newline may have brought data too. Those bytes are gone from the
    // socket, so the data starts with them.
    std::string data = buffer.substr(newline + 1);
    if (const auto length = reply.answer.find("length"); length != reply.answer.end()) {
        // The type is checked first, because get would convert -1 into a huge unsigned number.
        if (!length->is_number_unsigned() || length->get<std::uint64_t>() > kLargestData)
            throw GuestControlError(GuestControlError::Kind::malformed,
                                    "The guest's answer has a bad length.");
        const std::size_t wanted = length->get<std::size_t>();
        // A length of 0 must not reach readUntil, where 0 means "up to a newline" and would wait
        // for a line that is not due.
        if (wanted > 0)
            readUntil(connection.get(), data, wanted, deadline);
        // Cuts off what came beyond the announced length: with "length" 5 and "hello!!" received,
        // "hello" is left.
        data.resize(wanted);
    }
    reply.data = std::move(data);
    return reply;
}

}  // namespace pelko::platform
