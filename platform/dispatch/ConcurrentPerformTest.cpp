/*
 * Checks that concurrentPerform() covers each index exactly once, really runs calls side by side,
 * and passes a failure on only after the started calls have ended. The bodies report through
 * atomics or under a mutex, since they may run on several threads.
 */
#include "platform/dispatch/ConcurrentPerform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace pelko::platform;
using namespace std::chrono_literals;

TEST(ConcurrentPerform, CallsTheBodyOnceForEveryIndex) {
    // 0 covers the empty range, 1 the caller working alone, and 1000 far more indices than
    // threads.
    for (const std::size_t iterations : {0u, 1u, 7u, 1000u}) {
        std::vector<std::atomic<int>> calls(iterations);
        // at() throws on an index past the range, and concurrentPerform() would pass that on and
        // fail the test.
        concurrentPerform(iterations, [&](std::size_t index) { calls.at(index).fetch_add(1); });
        for (std::size_t i = 0; i < iterations; ++i)
            EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << iterations;
    }
}

TEST(ConcurrentPerform, RunsCallsAtTheSameTimeOnSeveralThreads) {
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core";
    // Each of the first two calls waits for the other: with one thread at a time they never meet.
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    bool met = false;
    concurrentPerform(2, [&](std::size_t) {
        // wait_for() gives the mutex up while it waits, which lets the second call in to raise the
        // count to 2.
        std::unique_lock lock(mutex);
        ++inside;
        arrived.notify_all();
        // Only a safety net: the other call comes at once when it runs at the same time.
        if (arrived.wait_for(lock, 60s, [&] { return inside == 2; }))
            met = true;
    });
    EXPECT_TRUE(met);
}

TEST(ConcurrentPerform, ThrowsTheFailureOnceEveryStartedCallEnded) {
    std::atomic<int> running{0};
    EXPECT_THROW(concurrentPerform(64,
                                   [&](std::size_t index) {
                                       running.fetch_add(1);
                                       if (index == 3) {
                                           // The failing call counts itself out before it throws,
                                           // so a count left above 0 can only come from a call
                                           // still running.
                                           running.fetch_sub(1);
                                           throw std::runtime_error("unreadable");
                                       }
                                       std::this_thread::yield();
                                       running.fetch_sub(1);
                                   }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}
