// Echo listeners on the guest address.
#include "peers/guest/GuestListeners.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/ThreadStart.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <system_error>

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

// Joining with the mutex held can't deadlock, because acceptLoop never takes it. Each join may
// wait for that thread's current poll to run out.
GuestListeners::~GuestListeners() {
    std::lock_guard lock(m_mutex);
    for (auto& [port, entry] : m_entries) {
        entry->stopping = true;
        entry->thread.join();
    }
}

int GuestListeners::listen(int port) {
    // Checked before the cast to 16 bits below, where 65536 would wrap to 0 and quietly pick a
    // free port.
    if (port < 0 || port > 65535)
        throw GuestError("The port " + std::to_string(port) + " is not between 0 and 65535.");
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw GuestError::internal("Could not create a socket: " + std::string(std::strerror(errno)) + ".");
    // Lets bind succeed while earlier connections on the same port still sit in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw GuestError("Could not listen on port " + std::to_string(port) + ": " + std::strerror(errno) +
                         ".");
    // Bursts of clients wait in the backlog rather than being refused by the kernel.
    if (::listen(fd.get(), SOMAXCONN) != 0)
        throw GuestError("Could not listen on port " + std::to_string(port) + ": " + std::strerror(errno) +
                         ".");
    // For port 0 the kernel chooses at bind, so the real number is read back. The map key and the
    // result are that number, never 0.
    socklen_t length = sizeof(address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const int bound = ntohs(address.sin_port);
    auto entry = std::make_unique<Entry>();
    entry->fd = std::move(fd);
    // The thread keeps this reference. It stays valid when the unique_ptr moves into the map,
    // since the Entry itself stays put on the heap.
    Entry& running = *entry;
    try {
        entry->thread = std::thread([&running] { acceptLoop(running); });
    } catch (const std::system_error& error) {
        throw GuestError::internal("Could not listen on port " + std::to_string(port) + ": " + error.what() +
                                   ".");
    }
    std::lock_guard lock(m_mutex);
    m_entries[bound] = std::move(entry);
    return bound;
}

void GuestListeners::close(int port) {
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(port);
        if (found == m_entries.end())
            throw GuestError::notFound("The guest does not listen on port " + std::to_string(port) + ".");
        // Taken out of the map under the lock, so a second close of the same port gets the
        // not-found error instead of joining the thread twice.
        entry = std::move(found->second);
        m_entries.erase(found);
    }
    // Waits outside the lock, so other calls aren't held up. The entry must outlive the join
    // because acceptLoop still uses it. Connections already accepted go on echoing in their own
    // threads.
    entry->stopping = true;
    entry->thread.join();
}

std::vector<int> GuestListeners::ports() const {
    std::lock_guard lock(m_mutex);
    std::vector<int> list;
    // The map is ordered, so the ports come out ascending.
    for (const auto& [port, entry] : m_entries)
        list.push_back(port);
    return list;
}

void GuestListeners::acceptLoop(Entry& entry) {
    while (!entry.stopping) {
        // The 50 ms timeout bounds how long an idle loop takes to notice stopping. Timeouts and
        // poll errors both lead back to that check.
        pollfd ready{entry.fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        UniqueFd connection(::accept4(entry.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Closed unanswered when the host gives no thread for it.
        if (const auto held = std::make_shared<UniqueFd>(std::move(connection)); *held)
            startThread([held] { echo(std::move(*held)); });
    }
    // Closed by the thread that polls it, so the descriptor can't vanish under a running poll, and
    // the socket is released before join returns.
    entry.fd.reset();
}

void GuestListeners::echo(UniqueFd connection) {
    // Left unfilled: a short exchange touches one page of it, not all 256 KiB of a fresh thread's heap.
    constexpr std::size_t bufferSize = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
    for (;;) {
        // Zero means the peer has finished sending. Everything read earlier has been written back
        // by then, so the shutdown below ends the stream after the last echoed byte.
        const ssize_t count = DescriptorIO::readSome(connection.get(), buffer.get(), bufferSize);
        if (count <= 0)
            break;
        // What came in one read goes back in one write: the echo is the far end of throughput runs.
        const std::size_t size = static_cast<std::size_t>(count);
        if (DescriptorIO::writeAll(connection.get(), std::string_view(buffer.get(), size), size) != 0)
            break;
    }
    ::shutdown(connection.get(), SHUT_WR);
}

}  // namespace pelko::guest
