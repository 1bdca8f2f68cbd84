#pragma once
// Test fixtures of the channel tests: owned descriptors, connected socket pairs (Unix and TCP
// loopback, which can be reset) and the plain calls the tests use on the far end.

#include "helper/guest/SocketChannel.h"

#include <memory>
#include <string>
#include <utility>

namespace pelko::helper::testing {

class TestFd {
public:
    TestFd() = default;
    explicit TestFd(int fd) : m_fd(fd) {}
    TestFd(TestFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    TestFd& operator=(TestFd&& other) noexcept;
    ~TestFd();
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd = -1;
};

struct TestSocketPair {
    TestFd near;
    TestFd far;
};

// A connected AF_UNIX stream pair.
TestSocketPair makeUnixPair();
// A connected TCP pair on 127.0.0.1.
TestSocketPair makeTCPPair();
// Closes with SO_LINGER 0, so the peer's next read or write fails with ECONNRESET.
void resetConnection(TestFd& fd);

bool isOpenDescriptor(int fd);
bool isNonBlocking(int fd);
// Everything until end of stream.
std::string readUntilEnd(int fd);
void writeEverything(int fd, const std::string& data);

enum class ChannelKind { blocking, async };
std::string nameOf(ChannelKind kind);
std::unique_ptr<SocketChannel> makeChannel(ChannelKind kind, int fd, bool ownsFD);

}  // namespace pelko::helper::testing
