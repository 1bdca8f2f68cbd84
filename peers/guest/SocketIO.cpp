// Blocking socket plumbing of the guest.
#include "peers/guest/SocketIO.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <chrono>

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

// Sets up and winds down Unix stream sockets with blocking calls, keeping no state between them.
// Listening and connecting both build the address first, so a path that does not fit throws before
// a descriptor is opened or a file unlinked. Their failures leave as GuestError, while the peer
// check and the line read answer false. A new descriptor goes straight into a UniqueFd, so a throw
// on the way closes it.
sockaddr_un unixAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        throw GuestError("The socket path " + text + " is longer than a Unix socket address can hold.");
    // The terminating zero is copied too, which is why the check above refuses an equal size: of
    // Linux's 108 bytes, 107 are left for the path.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace

UniqueFd SocketIO::listenUnix(const std::filesystem::path& path) {
    const sockaddr_un address = unixAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw GuestError("Could not create a socket: " + std::string(std::strerror(errno)) + ".");
    ::unlink(path.c_str());
    // The umask keeps the socket private from the moment it exists; chmod makes it exact.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Kept before anything else is called, so that the message below reports the bind's own error.
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0)
        throw GuestError("Could not bind " + path.string() + ": " + std::strerror(bindErrno) + ".");
    ::chmod(path.c_str(), 0600);
    // A burst of forwarded connections waits in the backlog instead of being refused.
    if (::listen(fd.get(), SOMAXCONN) != 0)
        throw GuestError("Could not listen on " + path.string() + ": " + std::strerror(errno) + ".");
    return fd;
}

UniqueFd SocketIO::connectUnix(const std::filesystem::path& path) {
    const sockaddr_un address = unixAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw GuestError("Could not create a socket: " + std::string(std::strerror(errno)) + ".");
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        throw GuestError("Could not connect to " + path.string() + ": " + std::strerror(errno) + ".");
    return fd;
}

bool SocketIO::peerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The kernel noted these credentials when the connection was made; the peer does not send
    // them. A failed query counts as another user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

bool SocketIO::readLine(int fd, std::string& line, std::size_t maxBytes) {
    line.clear();
    char byte;
    for (;;) {
        // One byte at a time, so that whatever follows the line feed stays in the socket for the
        // next reader.
        const ssize_t count = DescriptorIO::readSome(fd, &byte, 1);
        if (count <= 0)
            return false;
        if (byte == '\n')
            return true;
        // Tested after the line feed, so a line of exactly maxBytes passes: with 2, "ab" and its
        // line feed succeed, while "abc" fails with "ab" left in `line` and the "c" consumed.
        if (line.size() >= maxBytes)
            return false;
        line.push_back(byte);
    }
}

void SocketIO::finish(UniqueFd fd) {
    if (!fd)
        return;
    ::shutdown(fd.get(), SHUT_WR);
    // One deadline for all rounds: a peer that keeps trickling bytes does not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char sink[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would take it as waiting without end.
        if (left.count() <= 0)
            break;
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || DescriptorIO::readSome(fd.get(), sink, sizeof(sink)) <= 0)
            break;
    }
}

}  // namespace pelko::guest
