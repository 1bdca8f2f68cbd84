// The relay on socket pairs: the bytes queued for each side, what each side sends, a bulk stream
// past the point where a direction starts splicing, half-closes both ways, and the first failure.
#include "platform/dispatch/EventLoop.h"
#include "platform/files/DescriptorIO.h"
#include "platform/net/SocketRelay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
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

}  // namespace
}  // namespace pelko::platform
