// The splice pipe between real Unix-domain and TCP loopback sockets, blocking and not: bytes arrive
// intact and in order as it goes from copying to splicing, also when it must keep copying, end of
// stream and an idle source are told apart, and a gone peer is EPIPE without the SIGPIPE that would
// end this program.
#include "platform/files/SplicePipe.h"

#include "platform/files/UniqueFd.h"
#include "platform/testing/SanitizedBuild.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace pelko::platform {
namespace {

enum class Kind { unixStream, tcpLoopback };

// The two ends of one connection. The tests hand source.far and destination.near to the pipe and
// play the outside peers on source.near and destination.far.
struct Pair {
    UniqueFd near;
    UniqueFd far;
};

Pair connectedPair(Kind kind) {
    if (kind == Kind::unixStream) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        return {UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
    // Needed only until the connection is accepted; it closes when this function returns.
    UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so bind picks a free one and getsockname below tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listening.get(), 1), 0);
    EXPECT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    UniqueFd near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listen queue, so connect returns before accept4
    // is called and one thread can do both.
    EXPECT_EQ(::connect(near.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return {std::move(near), UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

void makeNonBlocking(int fd) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Bytes that differ from their neighbours, so a lost or repeated slice shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Neighbours differ by 7 letters, or by 8 where i / 251 steps up: index 250 gives 'i' and 251
    // gives 'q'. That step also keeps the text from simply repeating after 26 bytes.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

bool writeAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        // A send may take only part of the bytes, so the loop goes on from what was taken.
        // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE, which the endless
        // writer below relies on to stop.
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        done += std::size_t(count);
    }
    return true;
}

std::string readToEnd(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof(buffer))) > 0;)
        bytes.append(buffer, std::size_t(count));
    return bytes;
}

void waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    // Ten seconds without an event give 0, so a stalled relay fails here instead of hanging.
    ASSERT_EQ(::poll(&entry, 1, 10'000), 1);
}

// Lowers the descriptor limit to the lowest free descriptor while it lives, so no pipe can open.
struct NoFreeDescriptor {
    rlimit original{};
    NoFreeDescriptor() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        // dup returns the lowest free descriptor, and closing it frees that number again. The
        // limit is one above the highest number allowed: if 12 is the lowest free one, a limit of
        // 12 leaves 0 to 11, which are all taken. Descriptors already open keep working.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = original;
        lowered.rlim_cur = rlim_t(lowestFree);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~NoFreeDescriptor() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0); }
};

struct RelayRow {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    Kind from;
    Kind to;
    bool nonBlocking;
    bool atDescriptorLimit = false;
};

// GoogleTest finds this by its name and prints the row's name instead of its raw bytes.
void PrintTo(const RelayRow& row, std::ostream* out) {
    *out << row.name;
}

class SplicePipeRelay : public ::testing::TestWithParam<RelayRow> {};

TEST_P(SplicePipeRelay, CarriesEveryByteInOrderUpToEndOfStream) {
    const RelayRow& row = GetParam();
    if (row.atDescriptorLimit && pelko::testing::typeChecksNeedAFreeDescriptor)
        GTEST_SKIP() << "the sanitizers' type checks need a free descriptor";
    Pair source = connectedPair(row.from);
    Pair destination = connectedPair(row.to);
    if (row.nonBlocking) {
        makeNonBlocking(source.far.get());
        makeNonBlocking(destination.near.get());
    }
    // More than the pipe and both socket buffers hold, so each side waits for the other.
    const std::string sent = pattern(3 * SplicePipe::pipeCapacity + 12345);
    // The writer and the reader need threads of their own: the relay loop below runs on this one,
    // and the bytes do not fit into the buffers between them.
    auto writer = std::async(std::launch::async, [&] {
        EXPECT_TRUE(writeAll(source.near.get(), sent));
        ::shutdown(source.near.get(), SHUT_WR);
    });
    auto reader = std::async(std::launch::async, [&] { return readToEnd(destination.far.get()); });

    // Lowered only after the sockets are open, so what fails for lack of a descriptor is the pipe
    // that fill tries to open.
    std::optional<NoFreeDescriptor> limit;
    if (row.atDescriptorLimit)
        limit.emplace();
    SplicePipe pipe;
    EXPECT_FALSE(pipe.splices());
    for (;;) {
        const ssize_t filled = pipe.fill(source.far.get());
        if (filled == 0)
            break;
        // EAGAIN is acceptable only from the non-blocking sockets; a blocking one waits inside the
        // call, so there a negative count is a real error.
        if (filled < 0) {
            ASSERT_TRUE(row.nonBlocking && errno == EAGAIN) << "fill: errno " << errno;
            waitFor(source.far.get(), POLLIN);
            continue;
        }
        // A drain may move less than is buffered, and fill must not be called again before the
        // pipe is empty.
        while (pipe.buffered() > 0) {
            if (pipe.drain(destination.near.get()) > 0)
                continue;
            ASSERT_TRUE(row.nonBlocking && errno == EAGAIN) << "drain: errno " << errno;
            waitFor(destination.near.get(), POLLOUT);
        }
    }
    limit.reset();
    // More than 3 MiB passed, well beyond the 256 KiB after which splicing starts, and end of
    // stream leaves the pipe open. At the descriptor limit the one attempt failed and the
    // direction kept copying.
    EXPECT_EQ(pipe.splices(), !row.atDescriptorLimit);
    ::shutdown(destination.near.get(), SHUT_WR);
    writer.get();
    // The reader returns because the shutdown above gives it end of stream.
    const std::string received = reader.get();
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a plain truth value, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(received == sent);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SplicePipeRelay,
    ::testing::Values(
        RelayRow{"unixToTcp", Kind::unixStream, Kind::tcpLoopback, false},
        RelayRow{"tcpToUnix", Kind::tcpLoopback, Kind::unixStream, false},
        RelayRow{"unixToUnix", Kind::unixStream, Kind::unixStream, false},
        RelayRow{"tcpToTcp", Kind::tcpLoopback, Kind::tcpLoopback, false},
        RelayRow{"unixToTcpNonBlocking", Kind::unixStream, Kind::tcpLoopback, true},
        RelayRow{"tcpToUnixNonBlocking", Kind::tcpLoopback, Kind::unixStream, true},
        RelayRow{"copiesWithoutAFreeDescriptor", Kind::unixStream, Kind::tcpLoopback, false, true},
        RelayRow{"copiesWithoutAFreeDescriptorNonBlocking", Kind::tcpLoopback, Kind::unixStream, true, true}),
    [](const ::testing::TestParamInfo<RelayRow>& info) { return std::string(info.param.name); });

TEST(SplicePipeTest, AnIdleNonBlockingSourceIsEAGAINNotEndOfStream) {
    Pair source = connectedPair(Kind::tcpLoopback);
    makeNonBlocking(source.far.get());
    // With a threshold of 0 the first fill already opens the pipe, so this tests the splicing path
    // rather than the copying one.
    SplicePipe pipe(0);
    EXPECT_EQ(pipe.fill(source.far.get()), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_TRUE(writeAll(source.near.get(), "late"));
    waitFor(source.far.get(), POLLIN);
    EXPECT_EQ(pipe.fill(source.far.get()), 4);
    EXPECT_EQ(pipe.buffered(), 4u);
    Pair destination = connectedPair(Kind::unixStream);
    EXPECT_EQ(pipe.drain(destination.near.get()), 4);
    EXPECT_EQ(pipe.buffered(), 0u);
    // Closing this end lets readToEnd stop after the four bytes.
    destination.near.reset();
    EXPECT_EQ(readToEnd(destination.far.get()), "late");
    source.near.reset();
    // The same call that gave -1 while the source was merely idle gives 0 once its peer has
    // closed.
    EXPECT_EQ(pipe.fill(source.far.get()), 0);
}

class SplicePipeFullDestination : public ::testing::TestWithParam<Kind> {};

// A relay waits in poll(2) beside its stop signal, so a drain into a destination that takes no more
// must come back rather than wait in the kernel.
TEST_P(SplicePipeFullDestination, IsEAGAINWithTheRestStillBuffered) {
    Pair source = connectedPair(Kind::unixStream);
    Pair destination = connectedPair(GetParam());
    makeNonBlocking(destination.near.get());
    auto writer = std::async(std::launch::async, [&] {
        const std::string slice = pattern(65536);
        // Runs until source.far is closed, when the send fails.
        while (writeAll(source.near.get(), slice)) {
        }
    });
    // Ends the writer, also when an assertion returns early.
    struct CloseFirst {
        UniqueFd& fd;
        // Locals are destroyed in reverse order, so this closes the socket before the writer's
        // future is destroyed. That future, coming from std::async, waits for its thread, which
        // would otherwise go on waiting to send while source, declared earlier, is still open.
        ~CloseFirst() { fd.reset(); }
    } closeSource{source.far};
    SplicePipe pipe(0);
    std::size_t drained = 0;
    for (;;) {
        // The source is blocking, so this fill waits for the writer and must give bytes.
        if (pipe.buffered() == 0) {
            ASSERT_GT(pipe.fill(source.far.get()), 0);
        }
        const ssize_t moved = pipe.drain(destination.near.get());
        if (moved < 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
        }
        drained += std::size_t(moved);
        // Bounds the loop at 256 MiB, so a destination that keeps accepting bytes fails the test
        // rather than running it forever.
        ASSERT_LT(drained, std::size_t(256) << 20) << "the destination never filled up";
    }
    // The refused drain was asked to move buffered bytes and must leave them counted, ready for a
    // later try.
    EXPECT_GT(pipe.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SplicePipeFullDestination,
                         ::testing::Values(Kind::unixStream, Kind::tcpLoopback),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::unixStream ? "unixStream"
                                                                               : "tcpLoopback");
                         });

TEST(SplicePipeTest, CopiesOnWhereTheKernelRefusesToSplice) {
    // splice(2) never writes into a file opened for appending: the drain finds that out with bytes
    // already in the pipe, which must arrive all the same.
    Pair source = connectedPair(Kind::unixStream);
    // O_TMPFILE makes a file without a name in that folder; it goes away when its descriptor
    // closes.
    UniqueFd file(::open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::fcntl(file.get(), F_SETFL, O_APPEND), 0);
    const std::string sent = pattern(SplicePipe::pipeCapacity + 4321);
    auto writer = std::async(std::launch::async, [&] {
        EXPECT_TRUE(writeAll(source.near.get(), sent));
        // Closing the sending end is what makes fill return 0 and ends the loop below.
        source.near.reset();
    });
    SplicePipe pipe(0);
    for (ssize_t filled; (filled = pipe.fill(source.far.get())) != 0;) {
        ASSERT_GT(filled, 0) << "fill: errno " << errno;
        // The first drain is refused by splice, moves the pipe's contents into memory and writes
        // them from there; later rounds copy from the start.
        while (pipe.buffered() > 0)
            ASSERT_GT(pipe.drain(file.get()), 0) << "drain: errno " << errno;
    }
    writer.get();
    // The fallback closed the pipe, and as splicing is tried once, later fills did not open
    // another.
    EXPECT_FALSE(pipe.splices());
    // One byte longer than what was sent, so pread would also show a file that received too much.
    std::string received(sent.size() + 1, '\0');
    EXPECT_EQ(::pread(file.get(), received.data(), received.size(), 0), ssize_t(sent.size()));
    received.resize(sent.size());
    EXPECT_TRUE(received == sent);
}

struct GoneRow {
    const char* name;
    Kind kind;
    // Whether the destination's peer closes; otherwise our own side is shut for writing.
    bool peerCloses;
};

void PrintTo(const GoneRow& row, std::ostream* out) {
    *out << row.name;
}

class SplicePipeGonePeer : public ::testing::TestWithParam<GoneRow> {};

TEST_P(SplicePipeGonePeer, IsEPIPEAndRaisesNoSignal) {
    const GoneRow& row = GetParam();
    // The default action ends the program, so a raised SIGPIPE fails every test here.
    struct sigaction byDefault {};
    // Set before the first fill, because the pipe looks up whether SIGPIPE is ignored when it
    // starts splicing and holds the signal back only if it is not.
    byDefault.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &byDefault, &previous), 0);

    Pair source = connectedPair(Kind::unixStream);
    Pair destination = connectedPair(row.kind);
    if (row.peerCloses)
        destination.far.reset();
    else
        ::shutdown(destination.near.get(), SHUT_WR);
    ASSERT_TRUE(writeAll(source.near.get(), "undeliverable"));
    SplicePipe pipe(0);
    // All 13 bytes of "undeliverable" reach the pipe first, so the failure below comes from the
    // drain alone.
    ASSERT_EQ(pipe.fill(source.far.get()), 13);
    EXPECT_TRUE(pipe.splices());
    EXPECT_EQ(pipe.drain(destination.near.get()), -1);
    EXPECT_EQ(errno, EPIPE);
    // A failed drain takes nothing off the count.
    EXPECT_EQ(pipe.buffered(), 13u);
    sigset_t pending;
    // Getting this far shows that no signal was delivered; this shows that none was left pending
    // either, since drain takes the one it caused before it restores the mask.
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A closed TCP peer is noticed only when its reset comes back, so a first drain could still
// succeed. Shutting our own side for writing gives EPIPE at once.
INSTANTIATE_TEST_SUITE_P(Rows, SplicePipeGonePeer,
                         ::testing::Values(GoneRow{"unixPeerClosed", Kind::unixStream, true},
                                           GoneRow{"tcpShutForWriting", Kind::tcpLoopback, false}),
                         [](const ::testing::TestParamInfo<GoneRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelko::platform
