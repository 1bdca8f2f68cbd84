// The relay on socket pairs: the bytes queued for each side, what each side sends, a bulk stream
// past the point where a direction starts splicing, half-closes both ways, and the first failure;
// then between every pairing of Unix-domain and TCP sockets, bulk streams both ways at once, each
// half-close alone, and a peer that resets mid-stream.
#include "platform/dispatch/EventLoop.h"
#include "platform/files/DescriptorIO.h"
#include "platform/net/SocketPairTestSupport.h"
#include "platform/net/SocketRelay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace pelko::platform {
namespace {

struct Pair {
    UniqueFd outer;  // the test's end
    UniqueFd inner;  // the relay's end
};

Pair socketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t count; (count = DescriptorIO::readSome(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(count));
    return text;
}

using Outcome = std::optional<SocketRelay::Failure>;

TEST(SocketRelay, CarriesQueuedBytesThenBothStreamsAndTheirHalfCloses) {
    EventLoop loop("test.relay");
    Pair first = socketPair();
    Pair second = socketPair();
    std::promise<Outcome> ended;
    loop.post([&] {
        SocketRelay::start(
            loop, std::move(first.inner), std::move(second.inner),
            [&](Outcome outcome) { ended.set_value(outcome); }, "to first: ", "to second: ");
    });
    // Far more than one wake moves, and past the point where the direction splices.
    std::string bulk(3 << 20, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = char(i * 7 % 253);
    std::thread sender([&] {
        DescriptorIO::writeAll(first.outer.get(), bulk);
        ::shutdown(first.outer.get(), SHUT_WR);
    });
    EXPECT_EQ(readToEnd(second.outer.get()), "to second: " + bulk);
    sender.join();
    // The second side still answers after the first has finished sending.
    DescriptorIO::writeAll(second.outer.get(), "answer");
    ::shutdown(second.outer.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(first.outer.get()), "to first: answer");
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(outcome.get().has_value());
}

TEST(SocketRelay, EndsWithTheFirstFailureAndClosesBothSockets) {
    EventLoop loop("test.relay");
    Pair first = socketPair();
    Pair second = socketPair();
    std::promise<Outcome> ended;
    loop.post([&] {
        SocketRelay::start(loop, std::move(first.inner), std::move(second.inner),
                           [&](Outcome outcome) { ended.set_value(outcome); });
    });
    // The first side is gone for good: what the second sends cannot be written to it.
    first.outer.reset();
    DescriptorIO::writeAll(second.outer.get(), "nobody hears this");
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto failure = outcome.get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->operation, "write");
    EXPECT_EQ(failure->errorNumber, EPIPE);
    EXPECT_EQ(readToEnd(second.outer.get()), "") << "the relay closed its end of the second pair";
}

using testing::SocketKind;

// Bytes that differ from their neighbours and from another seed's, so a lost, repeated or crossed
// slice shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251 + seed * 101) % 253);
    return bytes;
}

// The relay between the inner ends of two pairs, on a loop of its own; the outcome once it ends.
class RunningRelay {
public:
    RunningRelay(UniqueFd first, UniqueFd second) : m_loop("test.relay") {
        m_loop.post([this, first = std::make_shared<UniqueFd>(std::move(first)),
                     second = std::make_shared<UniqueFd>(std::move(second))] {
            SocketRelay::start(m_loop, std::move(*first), std::move(*second),
                               [this](Outcome outcome) { m_ended.set_value(outcome); });
        });
    }
    // Within a generous safety net; a relay that never ends fails the test here.
    Outcome outcome() {
        auto future = m_ended.get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the relay never ended";
            return std::nullopt;
        }
        return future.get();
    }

private:
    EventLoop m_loop;
    std::promise<Outcome> m_ended;
};

struct KindsRow {
    const char* name;
    SocketKind first;
    SocketKind second;
};

void PrintTo(const KindsRow& row, std::ostream* out) {
    *out << row.name;
}

class SocketRelayBetweenKinds : public ::testing::TestWithParam<KindsRow> {};

TEST_P(SocketRelayBetweenKinds, CarriesBulkBothWaysAtOnceAndEachHalfCloseAlone) {
    auto first = testing::connectedSockets(GetParam().first);
    auto second = testing::connectedSockets(GetParam().second);
    RunningRelay relay(std::move(first.far), std::move(second.far));
    // Several times what the sockets and a pipe hold, so each direction waits on its reader, and
    // past the point where one into a Unix-domain socket starts splicing.
    const std::string toSecond = pattern(12 << 20, 1);
    const std::string toFirst = pattern(12 << 20, 2);
    const std::string afterTheEnd = "still answering after the other side's end";
    auto firstSends = std::async(std::launch::async, [&] {
        EXPECT_EQ(DescriptorIO::writeAll(first.near.get(), toSecond), 0);
        ::shutdown(first.near.get(), SHUT_WR);
    });
    auto secondSends = std::async(std::launch::async,
                                  [&] { EXPECT_EQ(DescriptorIO::writeAll(second.near.get(), toFirst), 0); });
    auto firstReceives = std::async(std::launch::async, [&] {
        std::string received;
        EXPECT_EQ(DescriptorIO::readToEnd(first.near.get(), received), 0);
        return received;
    });
    std::string atSecond;
    EXPECT_EQ(DescriptorIO::readToEnd(second.near.get(), atSecond), 0);
    EXPECT_TRUE(atSecond == toSecond) << "received " << atSecond.size() << " of " << toSecond.size();
    firstSends.get();
    secondSends.get();
    // The first side's end reached the second; the other direction goes on until its own end.
    EXPECT_EQ(DescriptorIO::writeAll(second.near.get(), afterTheEnd), 0);
    ::shutdown(second.near.get(), SHUT_WR);
    const std::string atFirst = firstReceives.get();
    EXPECT_TRUE(atFirst == toFirst + afterTheEnd)
        << "received " << atFirst.size() << " of " << toFirst.size() + afterTheEnd.size();
    EXPECT_FALSE(relay.outcome().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SocketRelayBetweenKinds,
    ::testing::Values(KindsRow{"unixToUnix", SocketKind::unixStream, SocketKind::unixStream},
                      KindsRow{"tcpToUnix", SocketKind::tcpLoopback, SocketKind::unixStream},
                      KindsRow{"unixToTcp", SocketKind::unixStream, SocketKind::tcpLoopback},
                      KindsRow{"tcpToTcp", SocketKind::tcpLoopback, SocketKind::tcpLoopback}),
    [](const ::testing::TestParamInfo<KindsRow>& info) { return std::string(info.param.name); });

struct ResetRow {
    const char* name;
    SocketKind kind;
    // Whether the side that resets is the one the bulk stream flows to; else the one it comes from.
    bool resetterReceives;
};

void PrintTo(const ResetRow& row, std::ostream* out) {
    *out << row.name;
}

class SocketRelayReset : public ::testing::TestWithParam<ResetRow> {};

TEST_P(SocketRelayReset, EndsWithTheResetAndClosesTheOtherSide) {
    const ResetRow& row = GetParam();
    auto resetter = testing::connectedSockets(row.kind);
    auto other = testing::connectedSockets(SocketKind::unixStream);
    RunningRelay relay(std::move(resetter.far), std::move(other.far));
    // A receiver that resets leaves a stream it will never take in; a sender resets after a part of
    // its stream, with no end of stream before it.
    const std::string bulk = pattern(row.resetterReceives ? 64 << 20 : 512 << 10, 3);
    const int sender = row.resetterReceives ? other.near.get() : resetter.near.get();
    auto sending = std::async(std::launch::async, [&] { return DescriptorIO::writeAll(sender, bulk); });
    const int receiver = row.resetterReceives ? resetter.near.get() : other.near.get();
    std::string some(row.resetterReceives ? 256 << 10 : bulk.size(), '\0');
    for (std::size_t got = 0; got < some.size();) {
        const ssize_t count = DescriptorIO::readSome(receiver, some.data() + got, some.size() - got);
        ASSERT_GT(count, 0) << "errno " << errno;
        got += std::size_t(count);
    }
    EXPECT_TRUE(some == bulk.substr(0, some.size()));
    if (!row.resetterReceives) {
        EXPECT_EQ(sending.get(), 0);
    }
    testing::closeWithReset(resetter.near);
    const auto outcome = relay.outcome();
    ASSERT_TRUE(outcome.has_value()) << "a reset ended the relay as if both sides had finished";
    EXPECT_TRUE(outcome->operation == "read" || outcome->operation == "write") << outcome->operation;
    EXPECT_TRUE(outcome->errorNumber == ECONNRESET || outcome->errorNumber == EPIPE)
        << "errno " << outcome->errorNumber;
    if (row.resetterReceives) {
        EXPECT_NE(sending.get(), 0) << "the relay still took bytes for a side that is gone";
    }
    // The other side is closed, not left waiting.
    std::string rest;
    DescriptorIO::readToEnd(other.near.get(), rest);
    EXPECT_EQ(rest, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SocketRelayReset,
    ::testing::Values(ResetRow{"tcpReceiverResets", SocketKind::tcpLoopback, true},
                      ResetRow{"tcpSenderResets", SocketKind::tcpLoopback, false},
                      ResetRow{"unixReceiverClosesWithBytesUnread", SocketKind::unixStream, true}),
    [](const ::testing::TestParamInfo<ResetRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
