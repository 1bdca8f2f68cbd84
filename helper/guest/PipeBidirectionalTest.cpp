// The copy between two channels, over every pairing of the two channel kinds: half-closes travel
// through, both directions finish independently, and a failure on one side cancels the other.
#include "helper/guest/AsyncVSockIOError.h"
#include "helper/guest/PipeBidirectional.h"
#include "helper/guest/SocketChannelTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

namespace pelko::helper {
namespace {

using namespace testing;

struct Pairing {
    ChannelKind first;
    ChannelKind second;
};

// Two connections joined by the pipe: the test talks on `left.far` and `right.far`.
class PipeBidirectionalTest : public ::testing::TestWithParam<Pairing> {
protected:
    void SetUp() override {
        first = makeChannel(GetParam().first, left.near.get(), false);
        second = makeChannel(GetParam().second, right.near.get(), false);
    }
    std::future<void> startPipe(TaskCancellation* task = nullptr) {
        return std::async(std::launch::async, [this, task] { pipeBidirectional(*first, *second, task); });
    }

    TestSocketPair left = makeUnixPair();
    TestSocketPair right = makeUnixPair();
    std::unique_ptr<SocketChannel> first;
    std::unique_ptr<SocketChannel> second;
};

TEST_P(PipeBidirectionalTest, EachSideFinishesSendingOnItsOwn) {
    auto pipe = startPipe();
    writeEverything(left.far.get(), "hello");
    ::shutdown(left.far.get(), SHUT_WR);
    EXPECT_EQ(readUntilEnd(right.far.get()), "hello");

    // The other way still flows after the first side has finished.
    EXPECT_EQ(pipe.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    writeEverything(right.far.get(), "world");
    ::shutdown(right.far.get(), SHUT_WR);
    EXPECT_EQ(readUntilEnd(left.far.get()), "world");
    pipe.get();
}

TEST_P(PipeBidirectionalTest, CarriesLargeStreamsBothWaysAtOnce) {
    std::string toRight(6 << 20, '\0');
    std::string toLeft(5 << 20, '\0');
    for (std::size_t i = 0; i < toRight.size(); ++i)
        toRight[i] = static_cast<char>(i % 251);
    for (std::size_t i = 0; i < toLeft.size(); ++i)
        toLeft[i] = static_cast<char>(i % 241);
    auto pipe = startPipe();
    auto atRight = std::async(std::launch::async, [&] { return readUntilEnd(right.far.get()); });
    auto atLeft = std::async(std::launch::async, [&] { return readUntilEnd(left.far.get()); });
    auto sendRight = std::async(std::launch::async, [&] {
        writeEverything(left.far.get(), toRight);
        ::shutdown(left.far.get(), SHUT_WR);
    });
    writeEverything(right.far.get(), toLeft);
    ::shutdown(right.far.get(), SHUT_WR);
    sendRight.get();
    EXPECT_EQ(atRight.get(), toRight);
    EXPECT_EQ(atLeft.get(), toLeft);
    pipe.get();
}

TEST_P(PipeBidirectionalTest, AFailedWriteCancelsTheOtherDirectionAndIsReported) {
    auto pipe = startPipe();
    // The left peer stops reading: writes towards it fail, while it stays silent and open.
    ::shutdown(left.far.get(), SHUT_RD);
    writeEverything(right.far.get(), "undeliverable");
    try {
        pipe.get();
        FAIL() << "the pipe ended normally";
    } catch (const AsyncVSockIOError& error) {
        EXPECT_EQ(error, AsyncVSockIOError::syscall("write", EPIPE));
    }
}

TEST_P(PipeBidirectionalTest, CancellingTheTaskEndsBothDirections) {
    TaskCancellation task;
    auto pipe = startPipe(&task);
    EXPECT_EQ(pipe.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    task.cancel();
    // A blocking channel ends its side as end of stream, an async one fails with cancelled.
    try {
        pipe.get();
    } catch (const AsyncVSockIOError& error) {
        EXPECT_EQ(error.kind(), AsyncVSockIOError::Kind::cancelled);
    }
}

TEST_P(PipeBidirectionalTest, AClosedChannelEndsThePipeWithClosed) {
    second->close();
    auto pipe = startPipe();
    ::shutdown(left.far.get(), SHUT_WR);
    // first → second ends normally at its half-close; second → first fails reading a closed channel.
    try {
        pipe.get();
        FAIL() << "the pipe ended normally";
    } catch (const AsyncVSockIOError& error) {
        EXPECT_EQ(error.kind(), AsyncVSockIOError::Kind::closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairings, PipeBidirectionalTest,
                         ::testing::Values(Pairing{ChannelKind::async, ChannelKind::blocking},
                                           Pairing{ChannelKind::blocking, ChannelKind::async},
                                           Pairing{ChannelKind::async, ChannelKind::async},
                                           Pairing{ChannelKind::blocking, ChannelKind::blocking}),
                         [](const auto& info) {
                             return nameOf(info.param.first) + nameOf(info.param.second);
                         });

// A TCP peer that resets the connection: its direction fails with ECONNRESET and the other
// direction, blocked on a silent peer, is cancelled.
TEST(PipeBidirectionalResetTest, AResetPeerCancelsTheOtherDirection) {
    for (const auto kind : {ChannelKind::async, ChannelKind::blocking}) {
        auto tcp = makeTCPPair();
        auto vsock = makeUnixPair();
        auto host = makeChannel(kind, tcp.near.get(), false);
        auto guest = makeChannel(ChannelKind::blocking, vsock.near.get(), false);
        auto pipe = std::async(std::launch::async, [&] { pipeBidirectional(*host, *guest); });
        EXPECT_EQ(pipe.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        resetConnection(tcp.far);
        try {
            pipe.get();
            ADD_FAILURE() << "the pipe ended normally";
        } catch (const AsyncVSockIOError& error) {
            EXPECT_EQ(error, AsyncVSockIOError::syscall("read", ECONNRESET)) << nameOf(kind);
        }
        // The guest side's direction was cancelled: a blocking channel's socket is shut down.
        EXPECT_EQ(readUntilEnd(vsock.far.get()), "");
    }
}

}  // namespace
}  // namespace pelko::helper
