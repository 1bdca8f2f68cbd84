// The stop's wait for the agent's requests, over real socket pairs: none is taken once the stop
// has begun, one waiting on a slow client's body is cut short and told so, and one that outlasts
// every wait is told that the stop gave up on it.
#include "peers/guest/AgentWriteGate.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace pelko::guest::testing {
namespace {

using std::chrono::milliseconds;

struct Connection {
    platform::UniqueFd guest;
    platform::UniqueFd client;
};

Connection connected() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    return {platform::UniqueFd(pair[0]), platform::UniqueFd(pair[1])};
}

TEST(AgentWriteGateTest, NoRequestIsTakenOnceTheStopHasBegun) {
    AgentWriteGate gate;
    const Connection connection = connected();
    gate.close();
    EXPECT_FALSE(gate.enter(connection.guest.get()));
    EXPECT_TRUE(gate.waitOut(milliseconds(10)));
}

TEST(AgentWriteGateTest, ARequestThatEndsBeforeTheStopsWaitEndsInTime) {
    AgentWriteGate gate;
    const Connection connection = connected();
    auto hold = gate.enter(connection.guest.get());
    ASSERT_TRUE(hold);
    std::promise<void> stopBegun;
    std::thread request([&] {
        stopBegun.get_future().wait();
        EXPECT_EQ(hold->end(), AgentWriteGate::Ending::inTime);
    });
    gate.close();
    stopBegun.set_value();
    EXPECT_TRUE(gate.waitOut(std::chrono::seconds(60)));
    request.join();
}

// The client sends half its body and then nothing: the request's read ends once the stop has
// waited, the stop then waits for it to end, and the request is told it was cut short.
TEST(AgentWriteGateTest, ARequestWaitingOnItsClientIsCutShortAndWaitedFor) {
    AgentWriteGate gate;
    const Connection connection = connected();
    auto hold = gate.enter(connection.guest.get());
    ASSERT_TRUE(hold);
    ASSERT_EQ(platform::DescriptorIO::writeAll(connection.client.get(), "half"), 0);
    std::optional<AgentWriteGate::Ending> ending;
    std::thread request([&] {
        char bytes[64];
        while (platform::DescriptorIO::readSome(connection.guest.get(), bytes, sizeof(bytes)) > 0) {
        }
        ending = hold->end();
    });
    // The second wait is long: the cut request ends within it however loaded the machine is.
    EXPECT_TRUE(gate.waitOut(std::chrono::seconds(2)));
    request.join();
    EXPECT_EQ(ending, AgentWriteGate::Ending::cut);
    // Its reply still reaches the client.
    EXPECT_EQ(platform::DescriptorIO::writeAll(connection.guest.get(), "refused"), 0);
    char reply[16] = {};
    EXPECT_EQ(platform::DescriptorIO::readSome(connection.client.get(), reply, sizeof(reply)), 7);
}

// A request that writes on without waiting on its client (a large copy) asks whether the stop has
// cut it short, stops when it has, and is waited for.
TEST(AgentWriteGateTest, ARequestThatWritesOnLearnsItWasCutShort) {
    AgentWriteGate gate;
    const Connection connection = connected();
    auto hold = gate.enter(connection.guest.get());
    ASSERT_TRUE(hold);
    EXPECT_FALSE(hold->isCut());
    std::optional<AgentWriteGate::Ending> ending;
    std::thread request([&] {
        while (!hold->isCut())
            std::this_thread::sleep_for(milliseconds(1));
        ending = hold->end();
    });
    // The second wait is long: the cut request ends within it however loaded the machine is.
    EXPECT_TRUE(gate.waitOut(std::chrono::seconds(2)));
    request.join();
    EXPECT_EQ(ending, AgentWriteGate::Ending::cut);
}

// What a request does past every wait may be missing from the disk the stop leaves: it is told so.
TEST(AgentWriteGateTest, ARequestThatOutlastsTheStopsWaitsEndsLate) {
    AgentWriteGate gate;
    const Connection connection = connected();
    auto hold = gate.enter(connection.guest.get());
    ASSERT_TRUE(hold);
    EXPECT_FALSE(gate.waitOut(milliseconds(20)));
    EXPECT_EQ(hold->end(), AgentWriteGate::Ending::late);
}

// A request the stop ended still writes its reply: the stop waits for it until its hold goes, and
// no longer than it is told to.
TEST(AgentWriteGateTest, TheStopWaitsForTheReplyOfARequestItEnded) {
    AgentWriteGate gate;
    const Connection connection = connected();
    auto hold = gate.enter(connection.guest.get());
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->end(), AgentWriteGate::Ending::inTime);
    EXPECT_TRUE(gate.waitOut(milliseconds(10)));
    EXPECT_FALSE(gate.waitForReplies(milliseconds(10))) << "the reply under way was not waited for";
    std::thread replying([&] { hold.reset(); });
    EXPECT_TRUE(gate.waitForReplies(std::chrono::seconds(60)));
    replying.join();
    AgentWriteGate idle;
    EXPECT_TRUE(idle.waitForReplies(milliseconds(0)));
}

}  // namespace
}  // namespace pelko::guest::testing
