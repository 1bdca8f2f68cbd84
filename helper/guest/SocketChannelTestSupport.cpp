/*
 * Supplies the descriptors, connected sockets and plain reads and writes the channel tests are
 * built on. Each end of a pair sits in a TestFd, which closes it on destruction unless it was
 * released first. A test wraps the near end with makeChannel() and drives the far end through
 * DescriptorIO, so the peer's side does not depend on the channel under test. Failed pair setup,
 * reads and writes throw std::runtime_error.
 */
#include "helper/guest/SocketChannelTestSupport.h"

#include "helper/guest/AsyncVSockIO.h"
#include "helper/guest/BlockingVSockChannel.h"
#include "platform/files/DescriptorIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelko::helper::testing {

TestFd& TestFd::operator=(TestFd&& other) noexcept {
    // Without this check a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

TestFd::~TestFd() {
    reset();
}

void TestFd::reset() {
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

TestSocketPair makeUnixPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    return {TestFd(fds[0]), TestFd(fds[1])};
}

TestSocketPair makeTCPPair() {
    TestFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    // The port stays 0, so the kernel picks a free one; getsockname() then writes it into the
    // address that connect() uses.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the loopback listener cannot be made");
    TestFd near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The listener's backlog completes the connection before accept4() runs, so one thread can do
    // both in this order.
    if (::connect(near.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("the loopback connect failed");
    TestFd far(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(near), std::move(far)};
}

void resetConnection(TestFd& fd) {
    // Lingering on with a timeout of zero makes close() drop the connection with a reset instead
    // of an orderly end.
    const linger abortive{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    fd.reset();
}

bool isOpenDescriptor(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

bool isNonBlocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

std::string readUntilEnd(int fd) {
    std::string data;
    if (platform::DescriptorIO::readToEnd(fd, data) != 0)
        throw std::runtime_error("read failed");
    return data;
}

void writeEverything(int fd, const std::string& data) {
    if (platform::DescriptorIO::writeAll(fd, data) != 0)
        throw std::runtime_error("write failed");
}

std::string nameOf(ChannelKind kind) {
    return kind == ChannelKind::blocking ? "Blocking" : "Async";
}

std::unique_ptr<SocketChannel> makeChannel(ChannelKind kind, int fd, bool ownsFD) {
    if (kind == ChannelKind::blocking)
        return std::make_unique<BlockingVSockChannel>(fd, ownsFD);
    return std::make_unique<AsyncVSockIO>(fd, ownsFD);
}

}  // namespace pelko::helper::testing
