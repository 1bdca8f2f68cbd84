// Both descriptor channels against real socket pairs: end of stream, short streams, closing,
// ownership, blocking modes, cancellation and failing peers.
#include "helper/guest/AsyncVSockIO.h"
#include "helper/guest/AsyncVSockIOError.h"
#include "helper/guest/BlockingVSockChannel.h"
#include "helper/guest/SocketChannelTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

namespace pelko::helper {
namespace {

using namespace testing;
using Kind = AsyncVSockIOError::Kind;

// Returns a copy of the error the call throws, so one expectation can compare the whole error or
// just its kind. Exceptions of other types pass through and fail the test by themselves.
template <typename F>
AsyncVSockIOError failureOf(F&& call) {
    try {
        call();
    } catch (const AsyncVSockIOError& error) {
        return error;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned; the one below is only a filler.
    ADD_FAILURE() << "the call did not fail";
    return AsyncVSockIOError::interrupted();
}

class SocketChannelTest : public ::testing::TestWithParam<ChannelKind> {
protected:
    // The TestFd stays the one that closes the descriptor. Tests declare the pair before the
    // channel, so the channel is destroyed first, while its descriptor is still open.
    std::unique_ptr<SocketChannel> borrow(const TestFd& fd) {
        return makeChannel(GetParam(), fd.get(), false);
    }
};

TEST_P(SocketChannelTest, EndOfStreamReadsAsNothingEveryTime) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    writeEverything(pair.far.get(), "abc");
    ::shutdown(pair.far.get(), SHUT_WR);
    // Three bytes are there and ten are asked for: read returns what it has instead of waiting for
    // the rest.
    EXPECT_EQ(channel->read(10), "abc");
    EXPECT_EQ(channel->read(10), std::nullopt);
    EXPECT_EQ(channel->read(10), std::nullopt);
}

TEST_P(SocketChannelTest, ReadGivesAtMostTheAskedCount) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    writeEverything(pair.far.get(), "abcdef");
    EXPECT_EQ(channel->read(4), "abcd");
    // The two bytes beyond the first four stayed in the socket, so this read gets them without a
    // new write.
    EXPECT_EQ(channel->read(4), "ef");
}

TEST_P(SocketChannelTest, ReadWaitsForDataThatComesLater) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    // The read needs a thread of its own because it blocks. Still being unfinished after 50 ms
    // shows that an empty open stream is waited for and not reported as its end.
    auto reading = std::async(std::launch::async, [&] { return channel->read(100); });
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    writeEverything(pair.far.get(), "late");
    EXPECT_EQ(reading.get(), "late");
}

TEST_P(SocketChannelTest, ReadExactlyFailsWhenTheStreamEndsFirst) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    writeEverything(pair.far.get(), "1234");
    ::shutdown(pair.far.get(), SHUT_WR);
    // The whole error is compared, so both numbers count: 10 bytes expected, 4 received before the
    // end.
    EXPECT_EQ(failureOf([&] { channel->readExactly(10); }), AsyncVSockIOError::eofBeforeExpected(10, 4));
}

TEST_P(SocketChannelTest, ReadExactlyGathersPiecesAndZeroReadsNothing) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    // Nothing has been sent yet, so a zero count that touched the socket would wait here forever.
    EXPECT_EQ(channel->readExactly(0), "");
    // The pause makes it likely that readExactly(5) finds just "12" at first and must read again
    // for the missing "345".
    std::thread writer([&] {
        writeEverything(pair.far.get(), "12");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeEverything(pair.far.get(), "345678");
    });
    EXPECT_EQ(channel->readExactly(5), "12345");
    writer.join();
    // Of the 8 bytes sent, 5 were taken, and the other 3 must still be in the socket. The join
    // comes first so that both writes are done by now.
    EXPECT_EQ(channel->read(10), "678");
}

TEST_P(SocketChannelTest, WritesArriveWhole) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    std::string data(3 << 20, '\0');
    // The pattern runs through all 256 byte values before it repeats, so pieces that are lost,
    // doubled or swapped show up in the comparison unless they shift the data by a multiple of
    // 256.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // The far end must be drained while writeAll runs: 3 MiB exceed a socket's usual buffers, and
    // a write with nobody reading would never finish. The reader in turn ends only on
    // shutdownWrite().
    auto reading = std::async(std::launch::async, [&] { return readUntilEnd(pair.far.get()); });
    channel->writeAll(data);
    channel->shutdownWrite();
    EXPECT_EQ(reading.get(), data);
}

TEST_P(SocketChannelTest, AfterCloseEveryCallFailsClosedButAnEmptyWrite) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    channel->close();
    // A second close finds the channel closed and returns without touching the descriptor.
    channel->close();
    EXPECT_EQ(failureOf([&] { channel->read(1); }).kind(), Kind::closed);
    EXPECT_EQ(failureOf([&] { channel->readExactly(1); }).kind(), Kind::closed);
    EXPECT_EQ(failureOf([&] { channel->writeAll("x"); }).kind(), Kind::closed);
    EXPECT_EQ(failureOf([&] { channel->shutdownWrite(); }).kind(), Kind::closed);
    // With nothing to send, the closed state does not matter.
    EXPECT_NO_THROW(channel->writeAll(""));
}

TEST_P(SocketChannelTest, ClosingABorrowedDescriptorShutsItDownButLeavesItOpen) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    channel->close();
    EXPECT_TRUE(isOpenDescriptor(pair.near.get()));
    // The far end sees the end of the stream although the near descriptor is still open, because
    // close() shuts the socket down even when it is borrowed.
    EXPECT_EQ(readUntilEnd(pair.far.get()), "");
}

TEST_P(SocketChannelTest, ClosingAnOwnedDescriptorClosesIt) {
    auto pair = makeUnixPair();
    // After release() the channel alone is responsible for the number; otherwise the TestFd would
    // close it a second time.
    const int fd = pair.near.release();
    auto channel = makeChannel(GetParam(), fd, true);
    channel->close();
    EXPECT_FALSE(isOpenDescriptor(fd));
    // The destructor of an owning channel calls close() again, which must do nothing here, as the
    // number may already belong to another file.
    channel.reset();
    EXPECT_EQ(readUntilEnd(pair.far.get()), "");
}

TEST_P(SocketChannelTest, DestructionClosesOnlyWhatTheChannelOwns) {
    auto borrowed = makeUnixPair();
    // The channel is destroyed at once. A borrowed socket is not even shut down by that, unlike by
    // an explicit close(), so the write below still works.
    borrow(borrowed.near).reset();
    EXPECT_TRUE(isOpenDescriptor(borrowed.near.get()));
    writeEverything(borrowed.near.get(), "still usable");

    auto owned = makeUnixPair();
    const int fd = owned.near.release();
    makeChannel(GetParam(), fd, true).reset();
    EXPECT_FALSE(isOpenDescriptor(fd));
}

TEST_P(SocketChannelTest, ShutdownWriteOfAnUnconnectedSocketSucceeds) {
    // The socket was never connected, so shutdown fails with ENOTCONN, which the channel counts as
    // done.
    TestFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto channel = borrow(fd);
    EXPECT_NO_THROW(channel->shutdownWrite());
}

TEST_P(SocketChannelTest, ShutdownWriteHalfClosesAndReadingGoesOn) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    channel->writeAll("ping");
    channel->shutdownWrite();
    // This returns only because the write side has ended; the other direction stays open for
    // "pong".
    EXPECT_EQ(readUntilEnd(pair.far.get()), "ping");
    writeEverything(pair.far.get(), "pong");
    EXPECT_EQ(channel->read(10), "pong");
}

TEST_P(SocketChannelTest, WriteToAGonePeerFailsWithEPIPE) {
    auto pair = makeUnixPair();
    auto channel = borrow(pair.near);
    pair.far.reset();
    EXPECT_EQ(failureOf([&] { channel->writeAll("x"); }), AsyncVSockIOError::syscall("write", EPIPE));
}

TEST_P(SocketChannelTest, ReadFromAResetPeerFailsWithItsErrno) {
    // The abortive close sends a TCP reset, hence the loopback pair here instead of a Unix one.
    auto pair = makeTCPPair();
    auto channel = borrow(pair.near);
    resetConnection(pair.far);
    EXPECT_EQ(failureOf([&] { channel->read(10); }), AsyncVSockIOError::syscall("read", ECONNRESET));
}

TEST_P(SocketChannelTest, TakesTheDescriptorIntoItsBlockingMode) {
    auto pair = makeUnixPair();
    // The descriptor starts in the opposite mode: O_NONBLOCK set for the blocking channel, cleared
    // for the async one. The test can then pass only if making the channel changes the flag.
    const bool wantNonBlocking = GetParam() == ChannelKind::async;
    ::fcntl(pair.near.get(), F_SETFL, wantNonBlocking ? 0 : O_NONBLOCK);
    auto channel = borrow(pair.near);
    EXPECT_EQ(isNonBlocking(pair.near.get()), wantNonBlocking);
}

INSTANTIATE_TEST_SUITE_P(Channels, SocketChannelTest,
                         ::testing::Values(ChannelKind::blocking, ChannelKind::async),
                         [](const auto& info) { return nameOf(info.param); });

TEST(BlockingVSockChannelTest, ANegativeDescriptorIsAClosedChannel) {
    // Making the channel does not fail; the first call on it does.
    BlockingVSockChannel channel(-1, false);
    EXPECT_EQ(failureOf([&] { channel.read(1); }).kind(), Kind::closed);
}

TEST(BlockingVSockChannelTest, CancellingABlockedReadShutsTheSocketDownAndEndsTheStream) {
    auto pair = makeUnixPair();
    BlockingVSockChannel channel(pair.near.get(), false);
    TaskCancellation task;
    auto reading = std::async(std::launch::async, [&] { return channel.read(10, &task); });
    // The wait gives the read time to block, so that cancel() meets a call in progress and not one
    // about to start.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    task.cancel();
    // A cancelled blocking read looks like the end of the stream, so a caller has to ask the task
    // to tell the two apart.
    EXPECT_EQ(reading.get(), std::nullopt);
    // The far end sees the stream end too: cancelling costs the blocking channel its connection.
    EXPECT_EQ(readUntilEnd(pair.far.get()), "");
}

TEST(BlockingVSockChannelTest, AnAlreadyCancelledTaskFindsTheSocketShutDown) {
    auto pair = makeUnixPair();
    BlockingVSockChannel channel(pair.near.get(), false);
    TaskCancellation task;
    task.cancel();
    // The write meets a socket that is already shut down, so the error kind is syscall and not
    // cancelled, unlike with the async channel.
    EXPECT_EQ(failureOf([&] { channel.writeAll("x", &task); }).kind(), Kind::syscall);
}

TEST(AsyncVSockIOTest, CancellingAWaitFailsItAndLeavesTheSocketUsable) {
    auto pair = makeUnixPair();
    AsyncVSockIO channel(pair.near.get(), false);
    TaskCancellation task;
    auto reading = std::async(std::launch::async, [&] { return channel.read(10, &task); });
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    task.cancel();
    // The exception thrown in the reading thread is carried by the future and comes out of get().
    EXPECT_EQ(failureOf([&] { reading.get(); }).kind(), Kind::cancelled);
    writeEverything(pair.far.get(), "after");
    // Only the wait was cancelled. The same channel, called without the task, goes on reading from
    // the same connection.
    EXPECT_EQ(channel.read(10), "after");
}

TEST(AsyncVSockIOTest, ACancelledTaskFailsBeforeAnyCall) {
    auto pair = makeUnixPair();
    AsyncVSockIO channel(pair.near.get(), false);
    // With data waiting, a read would succeed at once, so the failure shows that the cancelled
    // task is looked at first.
    writeEverything(pair.far.get(), "ready");
    TaskCancellation task;
    task.cancel();
    EXPECT_EQ(failureOf([&] { channel.read(10, &task); }).kind(), Kind::cancelled);
    EXPECT_EQ(failureOf([&] { channel.writeAll("x", &task); }).kind(), Kind::cancelled);
}

TEST(AsyncVSockIOTest, AWriteWaitsWhileThePeerIsFull) {
    auto pair = makeUnixPair();
    AsyncVSockIO channel(pair.near.get(), false);
    // 8 MiB are far more than the socket's usual buffers take, so the non-blocking descriptor
    // fills up and writeAll has to wait for the reader.
    const std::string data(8 << 20, 'w');
    auto writing = std::async(std::launch::async, [&] {
        channel.writeAll(data);
        channel.shutdownWrite();
    });
    EXPECT_EQ(readUntilEnd(pair.far.get()).size(), data.size());
    // Rethrows whatever the writing thread threw, which would otherwise go unnoticed.
    writing.get();
}

TEST(AsyncVSockIOTest, ADescriptorWhoseFlagsCannotBeReadMakesNoChannel) {
    TestFd closed(::socket(AF_UNIX, SOCK_STREAM, 0));
    // The number is kept after the descriptor is closed, so reading its flags fails with EBADF,
    // which is 9 on Linux. The constructor reports this as a std::runtime_error whose exact text
    // is checked.
    const int number = closed.get();
    closed.reset();
    try {
        AsyncVSockIO channel(number, true);
        FAIL() << "a channel was made";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "[AsyncVSockIO] Failed to read fd flags: fd=" +
                                                 std::to_string(number) + " errno=9 (Bad file descriptor)");
    }
}

}  // namespace
}  // namespace pelko::helper
