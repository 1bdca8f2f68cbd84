/*
 * A Unix socket proxy for D-Bus that delays or swallows what a client says while the bus's replies
 * flow back at once. The constructor binds a socket in a temporary folder and starts the accept
 * thread, which gives each accepted client a relay thread with its own connection to the real bus.
 * A relay passes the authentication lines on at once, then cuts the byte stream into whole
 * messages, because delaying and dropping work per message. The threads share the read end of a
 * stop pipe, and the destructor ends them by closing its write end before it joins them.
 */
#include "platform/notify/LateSessionBusTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelko::testing {

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// The first address of a D-Bus address list, as a socket address: "unix:path=" or "unix:abstract=".
std::pair<sockaddr_un, socklen_t> socketAddressOf(const std::string& address) {
    // For "unix:path=/tmp/b,guid=1f;unix:path=/tmp/c" the first entry ends at the semicolon, the
    // value starts at 10 and the comma cuts it to "/tmp/b". Without a comma the count exceeds what
    // is left, and substr stops at the end.
    const std::string first = address.substr(0, address.find(';'));
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    for (const char* key : {"path=", "abstract="}) {
        const auto at = first.find(key);
        if (at == std::string::npos)
            continue;
        const std::size_t start = at + std::strlen(key);
        const std::string value = first.substr(start, first.find(',', start) - start);
        const bool abstract = std::strcmp(key, "abstract=") == 0;
        // A path needs room for its closing NUL and an abstract name for the NUL in front: of the
        // 108 bytes Linux has here, 107 and 106 remain. A longer value ends in the throw below
        // instead of being cut short.
        if (value.size() + (abstract ? 1 : 0) >= sizeof socketAddress.sun_path)
            break;
        std::memcpy(socketAddress.sun_path + (abstract ? 1 : 0), value.data(), value.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 1 : 0));
        // The length decides where an abstract name ends, so it must be exact; a path also counts
        // its closing NUL, which the zeroed structure supplies.
        return {socketAddress, abstract ? length : socklen_t(length + 1)};
    }
    throw std::runtime_error("not a Unix socket address of a bus: " + address);
}

// send may take just part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL makes a closed peer a false return, where SIGPIPE would end the test process.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= std::size_t(sent);
    }
    return true;
}

// The first byte of a D-Bus message names its byte order, 'l' being little-endian; words of such a
// message are taken as they stand, others are swapped. Callers must have checked that the four
// bytes at `at` are there.
std::uint32_t word(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return bytes[0] == 'l' ? value : __builtin_bswap32(value);
}

// The length of the message at the start of `bytes` once all of it is there (its fixed header,
// its header fields padded to 8 bytes, its body), else 0.
std::size_t completeMessage(const std::string& bytes) {
    if (bytes.size() < 16)
        return 0;
    // The length of the header fields is at offset 12 and that of the body at offset 4. Fields of
    // 109 bytes are padded to 112, so with an empty body the message takes 16 + 112 = 128 bytes.
    const std::size_t fields = (std::size_t(word(bytes, 12)) + 7) / 8 * 8;
    const std::size_t length = 16 + fields + word(bytes, 4);
    return bytes.size() >= length ? length : 0;
}

}  // namespace

LateSessionBus::LateSessionBus(const QString& busAddress, Answers answers, std::chrono::milliseconds delay)
    : m_busAddress(busAddress.toStdString()), m_answers(answers), m_delay(delay) {
    const std::string path = (m_folder.path() + "/bus").toStdString();
    m_address = "unix:path=" + QString::fromStdString(path);
    const auto [socketAddress, length] = socketAddressOf(m_address.toStdString());
    m_listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_folder.isValid() || !m_listening ||
        ::bind(m_listening.get(), reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0 ||
        ::listen(m_listening.get(), 16) != 0)
        throw std::runtime_error("the late bus cannot listen at " + path + ": " + std::strerror(errno));
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the late bus");
    m_stopRead.reset(stop[0]);
    m_stopWrite.reset(stop[1]);
    // Started last, because the thread uses the listening socket and the stop pipe straight away.
    m_acceptor = std::thread([this] { accept(); });
}

LateSessionBus::~LateSessionBus() {
    // Closing the write end raises a hang-up on the read end, which wakes the polling threads. The
    // acceptor is joined first, so that m_relays can no longer grow while the loop walks it.
    m_stopWrite.reset();
    m_acceptor.join();
    for (std::thread& relay : m_relays)
        relay.join();
}

void LateSessionBus::accept() {
    for (;;) {
        // revents start at zero, so a poll interrupted by a signal falls through the checks below
        // and is simply repeated.
        pollfd watched[] = {{m_listening.get(), POLLIN, 0}, {m_stopRead.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        if (watched[1].revents != 0)
            return;
        if (watched[0].revents == 0)
            continue;
        UniqueFd client(::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        const std::lock_guard lock(m_mutex);
        m_relays.emplace_back([this, client = std::move(client)]() mutable { relay(std::move(client)); });
    }
}

void LateSessionBus::relay(UniqueFd client) {
    const auto [socketAddress, length] = socketAddressOf(m_busAddress);
    const UniqueFd bus(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!bus || ::connect(bus.get(), reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0)
        return;
    std::string sent;      // what the client sent that is not yet passed on or held
    bool greeted = false;  // past the authentication's lines
    int messages = 0;
    std::deque<std::pair<Clock::time_point, std::string>> held;
    char buffer[65536];
    for (;;) {
        // With nothing held, poll waits without a limit. A due time already past is clamped to 0,
        // since a negative timeout would also mean no limit, and rounding up keeps the loop from
        // spinning through the last fraction of a millisecond.
        int timeout = -1;
        if (!held.empty())
            timeout = int(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(held.front().first - Clock::now()).count()));
        pollfd watched[] = {{client.get(), POLLIN, 0}, {bus.get(), POLLIN, 0}, {m_stopRead.get(), POLLIN, 0}};
        if (::poll(watched, 3, timeout) < 0 && errno != EINTR)
            return;
        if (watched[2].revents != 0)
            return;
        if (watched[0].revents != 0) {
            const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
            // A hang-up sets revents too; the read then returns 0 and the relay ends.
            if (got <= 0)
                return;
            sent.append(buffer, std::size_t(got));
        }
        if (watched[1].revents != 0) {
            const ssize_t got = ::read(bus.get(), buffer, sizeof buffer);
            if (got <= 0 || !sendAll(client.get(), buffer, std::size_t(got)))
                return;
        }
        // The authentication goes through at once, line by line, up to the client's BEGIN.
        for (std::size_t end; !greeted && (end = sent.find("\r\n")) != std::string::npos;) {
            const std::string line = sent.substr(0, end + 2);
            sent.erase(0, end + 2);
            // The client's first line starts with a NUL byte, which is skipped when looking for
            // the command: in "\0AUTH …" the first other byte is at 1 and BEGIN is not found, so
            // false; in "BEGIN\r\n" both are at 0, so true. Bytes that came along after BEGIN stay
            // in `sent` for the message loop.
            greeted = line.find_first_not_of('\0') == line.find("BEGIN\r\n");
            if (!sendAll(bus.get(), line.data(), line.size()))
                return;
        }
        for (std::size_t size; greeted && (size = completeMessage(sent)) != 0;) {
            std::string message = sent.substr(0, size);
            sent.erase(0, size);
            // The delay is the same for each message, so `held` stays sorted by due time and
            // looking at its front is enough. With helloOnly just message 0 is sent on; later ones
            // are taken out of `sent` and dropped.
            if (m_answers == Answers::late)
                held.emplace_back(Clock::now() + m_delay, std::move(message));
            else if (messages == 0 && !sendAll(bus.get(), message.data(), message.size()))
                return;
            ++messages;
        }
        while (!held.empty() && held.front().first <= Clock::now()) {
            if (!sendAll(bus.get(), held.front().second.data(), held.front().second.size()))
                return;
            held.pop_front();
        }
    }
}

}  // namespace pelko::testing
