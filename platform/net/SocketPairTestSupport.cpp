/*
 * Makes two connected stream sockets and can end a TCP connection with a reset. A Unix-domain pair
 * comes from a single socketpair call; a TCP pair is made by connecting to a temporary listening
 * socket on loopback and accepting that connection. A system call that fails while a pair is made
 * is thrown with its errno and the step's name.
 */
#include "platform/net/SocketPairTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace pelko::platform::testing {

namespace {

UniqueFd checked(int fd, const char* what) {
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), what);
    return UniqueFd(fd);
}

void check(int result, const char* what) {
    if (result != 0)
        throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ConnectedSockets connectedSockets(SocketKind kind) {
    if (kind == SocketKind::unixStream) {
        int ends[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
        return {UniqueFd(ends[0]), UniqueFd(ends[1])};
    }
    const UniqueFd listening = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    check(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), "bind");
    check(::listen(listening.get(), 1), "listen");
    // The port was left zero, so bind picked a free one; this reads it back into address for
    // connect to use.
    check(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    UniqueFd near = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread can do both.
    check(::connect(near.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), "connect");
    UniqueFd far = checked(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC), "accept");
    return {std::move(near), std::move(far)};
}

void closeWithReset(UniqueFd& fd) {
    // A zero linger time makes close send RST and drop what is queued.
    const linger abort{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

}  // namespace pelko::platform::testing
