/*
 * Exercises the serial, global and main queues together with groups, semaphores and delayed tasks.
 * Most tests hold tasks at a semaphore or flag, check what must not have happened yet, then let go
 * and check the end state. Tasks for the main queue run only while the test's own thread services
 * the event loop, hence runMainLoopUntil(). Tasks capture locals by reference, so a test waits for
 * them before it ends.
 */
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/GlobalDispatchQueue.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

using namespace pelko::platform;
using namespace std::chrono_literals;

TEST(SerialDispatchQueue, RunsTasksOneAtATimeInSubmissionOrder) {
    auto queue = DispatchQueue::makeSerial("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i)
        queue->async([&, i] {
            // fetch_add() gives the count from before: anything but 0 means another task is still
            // inside.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    // Queued behind the 200 tasks, so its return means they have all run, and order can be read
    // without a lock.
    queue->sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialDispatchQueue, SyncReturnsValuesAndPassesExceptionsAndRunsInlineOnItself) {
    auto queue = DispatchQueue::makeSerial("test.sync");
    EXPECT_EQ(queue->sync([] { return 42; }), 42);
    // The exception travels through the future that sync() waits on; it does not end in the
    // queue's own error report.
    EXPECT_THROW(queue->sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    const int nested = queue->sync([&] {
        EXPECT_TRUE(queue->isCurrent());
        EXPECT_EQ(DispatchQueue::current(), queue.get());
        // isCurrent() is true here, so sync() calls the block directly and the 7 comes back
        // through both calls.
        return queue->sync([] { return 7; });  // would deadlock if it queued
    });
    EXPECT_EQ(nested, 7);
    EXPECT_FALSE(queue->isCurrent());
}

// The only reference goes at the end of the inner block, with tasks most likely still waiting. The
// count is read straight after, so the destructor itself has to wait for all 50.
TEST(SerialDispatchQueue, DestructionFinishesSubmittedTasks) {
    std::atomic<int> ran{0};
    {
        auto queue = DispatchQueue::makeSerial("test.drain");
        for (int i = 0; i < 50; ++i)
            queue->async([&] {
                std::this_thread::sleep_for(100us);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialDispatchQueue, ALastOwnerLettingGoFromItsOwnTaskLeavesTheRestOfItsTasksRunning) {
    // A completion holding the last reference to the machine that owns the queue lets go on that
    // queue: the tasks still waiting behind it must run on the thread that outlives the queue.
    DispatchSemaphore gate(0);
    std::promise<void> lastRan;
    const auto lastRun = lastRan.get_future();
    std::atomic<int> ran{0};
    std::atomic<bool> released{false};
    auto queue = DispatchQueue::makeSerial("test.lastowner");
    // Holds the queue's thread until the test has dropped its own reference; otherwise the next
    // task might not hold the last one.
    queue->async([&gate] { gate.wait(); });
    queue->async([owner = queue, &released]() mutable {
        // By now the test's reference is gone, so this destroys the queue from its own thread.
        owner.reset();
        released = true;
    });
    for (int i = 0; i < 20; ++i)
        queue->async([&ran, i] {
            ++ran;
            // The last of the 20 throws, so the promise behind it is kept only if the thread
            // survives an exception after the queue is gone.
            if (i == 19)
                throw std::runtime_error("reported, and the thread goes on");
        });
    queue->async([&lastRan] { lastRan.set_value(); });
    queue.reset();
    gate.signal();
    // Queued last, so once it is ready the 20 tasks before it have run and the count is final.
    ASSERT_EQ(lastRun.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(ran.load(), 20);
}

TEST(GlobalDispatchQueue, GrowsSoBlockingTasksNeverStarveEachOther) {
    // 64 tasks that each wait for all the others: a fixed pool would hang here.
    constexpr int taskCount = 64;
    std::atomic<int> arrived{0};
    DispatchGroup group;
    for (int i = 0; i < taskCount; ++i)
        group.async(DispatchQueue::global(QualityOfService::userInitiated), [&] {
            ++arrived;
            // No task leaves before all 64 have begun, so each needs a worker of its own at the
            // same moment.
            while (arrived.load() < taskCount)
                std::this_thread::sleep_for(1ms);
        });
    EXPECT_TRUE(group.wait(20s));
}

// A burst of blocking work never takes more than the bound of threads; the rest waits its turn.
TEST(GlobalDispatchQueue, ABurstRunsOnAtMostTheBoundOfWorkersAndEveryTaskRuns) {
    // Three times the bound, so two thirds of the tasks have to wait for a worker.
    constexpr int taskCount = 3 * GlobalDispatchQueue::maxWorkers;
    // Never counted down: it is the number of tasks started. Until released is set each of them
    // keeps its worker, so it is also the number of workers in use.
    std::atomic<int> running{0};
    std::atomic<bool> released{false};
    DispatchGroup group;
    for (int i = 0; i < taskCount; ++i)
        group.async(DispatchQueue::global(QualityOfService::background), [&] {
            ++running;
            while (!released.load())
                std::this_thread::sleep_for(1ms);
        });
    const auto waitFor = [&](auto condition, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        // Asked once more after the loop, so a condition met just at the limit still counts.
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return running.load() >= GlobalDispatchQueue::maxWorkers; }, 20s));
    // Here the wait is expected to run out: for half a second no task beyond the bound may start.
    EXPECT_FALSE(waitFor([&] { return running.load() > GlobalDispatchQueue::maxWorkers; }, 500ms));
    released = true;
    EXPECT_TRUE(group.wait(20s));
    // The tasks held back got their turn once workers came free.
    EXPECT_EQ(running.load(), taskCount);
}

TEST(MainDispatchQueue, RunsTasksOnTheApplicationThreadFromTheEventLoop) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> ran{false};
    DispatchQueue::global().async([&] {
        // Runs on a worker, where the main queue must not count as current.
        EXPECT_FALSE(DispatchQueue::main().isCurrent());
        DispatchQueue::main().async([&] {
            ranOnMain = QThread::currentThread() == QCoreApplication::instance()->thread() &&
                        DispatchQueue::main().isCurrent();
            ran = true;
        });
    });
    // The inner task waits in the main queue until this services the event loop.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOnMain);
    // The main queue counts as current on this thread even outside a task.
    EXPECT_TRUE(DispatchQueue::main().isCurrent());
}

TEST(DispatchQueue, AsyncAfterRunsInDeadlineOrderAndCancelledItemsDoNothing) {
    auto queue = DispatchQueue::makeSerial("test.after");
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
    };
    const auto start = std::chrono::steady_clock::now();
    // Submitted as 60, 20, 30 and 40 ms, so running in order of submission would give 3, 1, 2
    // instead of 1, 2, 3.
    queue->asyncAfter(60ms, [&] { record(3); });
    queue->asyncAfter(20ms, [&] { record(1); });
    auto cancelled = std::make_shared<DispatchWorkItem>([&] { record(99); });
    queue->asyncAfter(30ms, cancelled);
    // Cancelled well before its 30 ms are up: the timer still fires, but perform() skips the block
    // and 99 is never recorded.
    cancelled->cancel();
    queue->asyncAfter(40ms, [&] { record(2); });
    DispatchSemaphore done;
    // The latest deadline on a serial queue, so the records are complete once it has signalled.
    queue->asyncAfter(80ms, [&] { done.signal(); });
    ASSERT_TRUE(done.wait(5s));
    // A delay may run over but never short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchGroup, NotifyRunsOnceEverythingLeftAndWaitTimesOut) {
    DispatchGroup group;
    DispatchSemaphore release;
    group.async(DispatchQueue::global(), [&] { release.wait(); });
    // The task is held at the semaphore, so the group's count stays at 1 and the wait has to time
    // out.
    EXPECT_FALSE(group.wait(20ms));
    std::atomic<bool> notified{false};
    group.notify(DispatchQueue::main(), [&] { notified = true; });
    // The main loop is serviced for 50 ms, so a notification sent too early would be seen here.
    EXPECT_FALSE(pelko::testing::runMainLoopUntil([&] { return notified.load(); }, 50ms));
    release.signal();
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return notified.load(); }));
    // The notification is sent only after the count has reached 0, so no time is needed.
    EXPECT_TRUE(group.wait(0ms));
}

TEST(DispatchSemaphore, WaitConsumesSignalsAndTimesOut) {
    // Starts with one signal: the first wait uses it up, the second finds none and times out after
    // 10 ms.
    DispatchSemaphore semaphore(1);
    EXPECT_TRUE(semaphore.wait(0ms));
    EXPECT_FALSE(semaphore.wait(10ms));
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait());
}

TEST(DispatchQueue, ATaskThatThrowsLeavesItsQueueWorking) {
    const auto serial = DispatchQueue::makeSerial("test.throwing");
    struct Row {
        const char* name;
        // A reference, since queues cannot be copied; serial above keeps its queue alive for the
        // whole test.
        DispatchQueue& queue;
    };
    const Row rows[] = {
        {"serial", *serial}, {"global", DispatchQueue::global()}, {"main", DispatchQueue::main()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> ranAfter{false};
        row.queue.async([] { throw std::runtime_error("a failing task"); });
        row.queue.async([&] { ranAfter = true; });
        // The loop has to be serviced for the main queue's row; the other two queues run on
        // threads of their own.
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return ranAfter.load(); }));
    }
}
