// Signals sent to this very process reach the sources that watch them, on their queue, and
// nothing else: a signal no source takes neither runs a handler nor ends the process.
#include "platform/dispatch/DispatchSignalSource.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>

using namespace pelko::platform;

namespace {

// Deliveries of one signal are handed to the main queue in the order the signals came, so a
// later source that has run proves that an earlier one had its chance.
bool sendAndWaitFor(int signalNumber, const std::atomic<int>& witness, int expected) {
    ::kill(::getpid(), signalNumber);
    return pelko::testing::runMainLoopUntil([&] { return witness == expected; });
}

class DispatchSignalSourceTest : public ::testing::TestWithParam<int> {};

TEST_P(DispatchSignalSourceTest, RunsTheHandlerOnTheQueueForEachSignal) {
    const int signalNumber = GetParam();
    DispatchSignalSource source(signalNumber, DispatchQueue::main());
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{true};
    source.setEventHandler([&] {
        onMain = onMain && DispatchQueue::main().isCurrent();
        ++calls;
    });
    source.resume();
    ASSERT_TRUE(sendAndWaitFor(signalNumber, calls, 1));
    ASSERT_TRUE(sendAndWaitFor(signalNumber, calls, 2));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(source.signalNumber(), signalNumber);
}

TEST_P(DispatchSignalSourceTest, SuspendedAndCancelledSourcesStayQuietAndTheProcessLivesOn) {
    const int signalNumber = GetParam();
    std::atomic<int> suspendedCalls{0}, cancelledCalls{0}, witnessCalls{0};
    DispatchSignalSource suspended(signalNumber, DispatchQueue::main());
    suspended.setEventHandler([&] { ++suspendedCalls; });
    DispatchSignalSource cancelled(signalNumber, DispatchQueue::main());
    cancelled.setEventHandler([&] { ++cancelledCalls; });
    cancelled.resume();
    cancelled.cancel();
    EXPECT_TRUE(cancelled.isCancelled());
    {
        // A source made and dropped leaves the signal caught: it does nothing at all.
        DispatchSignalSource gone(signalNumber, DispatchQueue::main());
        gone.resume();
    }
    // Made last, so it hears of the signal after the others.
    DispatchSignalSource witness(signalNumber, DispatchQueue::main());
    witness.setEventHandler([&] { ++witnessCalls; });
    witness.resume();
    ASSERT_TRUE(sendAndWaitFor(signalNumber, witnessCalls, 1));
    EXPECT_EQ(suspendedCalls, 0);
    EXPECT_EQ(cancelledCalls, 0);
}

TEST_P(DispatchSignalSourceTest, AHandlerMayCancelItsOwnSource) {
    const int signalNumber = GetParam();
    DispatchSignalSource source(signalNumber, DispatchQueue::main());
    std::atomic<int> calls{0};
    source.setEventHandler([&] {
        ++calls;
        source.cancel();
    });
    source.resume();
    ASSERT_TRUE(sendAndWaitFor(signalNumber, calls, 1));

    std::atomic<int> witnessCalls{0};
    DispatchSignalSource witness(signalNumber, DispatchQueue::main());
    witness.setEventHandler([&] { ++witnessCalls; });
    witness.resume();
    ASSERT_TRUE(sendAndWaitFor(signalNumber, witnessCalls, 1));
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, DispatchSignalSourceTest, ::testing::Values(SIGINT, SIGTERM, SIGUSR1),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(DispatchSignalSource, RefusesSignalsThatCannotBeCaught) {
    for (const int signalNumber : {0, SIGKILL, SIGSTOP, NSIG})
        EXPECT_THROW(DispatchSignalSource(signalNumber, DispatchQueue::main()), std::invalid_argument)
            << signalNumber;
}

}  // namespace
