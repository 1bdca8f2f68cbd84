/*
 * Checks that a connection attempt ends exactly once, whichever of the connection, the timer or a
 * cancel decides it. Most tests give the connector an operation of their own, often one that
 * forwards to a FakeVirtioSocketDevice, and pass a Waiter's completion to connect(). The Waiter
 * blocks until the first outcome and goes on counting, so a later second outcome is visible too.
 * Where the fake makes connections, its far ends then show whether a late one was closed and a
 * delivered one stayed open.
 */
#include "kit/protocol/AsyncVsockConnector.h"

#include "kit/protocol/AsyncVsockConnectorTestSupport.h"

#include "platform/virt/MacAuxiliaryStorage.h"
#include "platform/virt/MacHardwareModel.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtualMachine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <system_error>
#include <thread>

using pelko::kit::AsyncVsockConnector;
using pelko::kit::AsyncVsockConnectorError;
using pelko::kit::testing::FakeVirtioSocketDevice;
using pelko::platform::DispatchQueue;
using pelko::platform::Result;
using pelko::platform::VirtError;
using pelko::platform::VirtioSocketConnection;
using pelko::platform::VirtualMachine;
using namespace std::chrono_literals;

namespace {

using Answer = FakeVirtioSocketDevice::Answer;

// Runs one attempt to its end and keeps what it ended with.
struct Outcome {
    // A placeholder failure with a null exception; wait() returns only after a completion has
    // replaced it.
    Result<VirtioSocketConnection> result = Result<VirtioSocketConnection>::failure(std::exception_ptr());
    // A count instead of a flag, so that a second completion shows up as 2.
    int completions = 0;
};

// Collects the outcome of one attempt across threads. The completion captures a plain `this`, so a
// Waiter must stay alive and at the same address for as long as its attempt can still report.
class Waiter {
public:
    AsyncVsockConnector::ConnectionCompletion completion() {
        return [this](Result<VirtioSocketConnection> result) {
            std::lock_guard lock(m_mutex);
            // Each call overwrites the result: after a double completion only the last result is
            // left, and the count is what reveals it.
            m_outcome.result = std::move(result);
            ++m_outcome.completions;
            m_done.notify_all();
        };
    }
    // Returns at once if the completion has already run, otherwise blocks with no time limit, so
    // an attempt that never ends hangs the test. The reference is used after the lock is released,
    // which relies on the attempt reporting only once.
    Outcome& wait() {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_outcome.completions > 0; });
        return m_outcome;
    }
    int completions() {
        std::lock_guard lock(m_mutex);
        return m_outcome.completions;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    Outcome m_outcome;
};

// A stopped machine with a boot disk and one virtio socket device, made in the folder.
std::shared_ptr<pelko::platform::VirtualMachineConfiguration> validConfiguration(
    const std::filesystem::path& folder) {
    using namespace pelko::platform;
    const auto model = MacHardwareModel::simulated();
    auto platform = std::make_shared<MacPlatformConfiguration>();
    platform->setHardwareModel(model);
    // The storage is created for the same hardware model that the platform was given above.
    platform->setAuxiliaryStorage(MacAuxiliaryStorage::create(
        folder / "AuxiliaryStorage.bin", model, MacAuxiliaryStorage::InitializationOptions::none));
    const auto disk = folder / "disk.img";
    // resize_file needs an existing file, so an empty one is made first and then extended to 1 <<
    // 20 = 1,048,576 bytes.
    std::ofstream(disk).close();
    std::filesystem::resize_file(disk, 1 << 20);
    auto configuration = std::make_shared<VirtualMachineConfiguration>();
    configuration->setBootLoader(std::make_shared<MacOSBootLoader>());
    configuration->setPlatform(platform);
    configuration->setCpuCount(1);
    configuration->setMemorySize(512ull << 20);
    configuration->setStorageDevices({std::make_shared<VirtioBlockDeviceConfiguration>(
        std::make_shared<DiskImageStorageDeviceAttachment>(disk, false))});
    configuration->setSocketDevices({std::make_shared<VirtioSocketDeviceConfiguration>()});
    return configuration;
}

// Gives the connector's own error if the result failed with one. A success and a failure of
// another type both give nullopt, so comparing with an expected error fails in either case.
std::optional<AsyncVsockConnectorError> connectorError(const Result<VirtioSocketConnection>& result) {
    try {
        result.rethrowIfFailure();
    } catch (const AsyncVsockConnectorError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

// Both ways of reading the text must agree. 18446744073 is the largest number of whole seconds
// whose nanoseconds still fit in 64 unsigned bits.
TEST(AsyncVsockConnectorError, Descriptions) {
    struct Case {
        AsyncVsockConnectorError error;
        std::string description;
    } cases[] = {
        {AsyncVsockConnectorError::timeout(5), "Timed out connecting to guest vsock after 5s"},
        {AsyncVsockConnectorError::timeout(0), "Timed out connecting to guest vsock after 0s"},
        {AsyncVsockConnectorError::timeout(18446744073),
         "Timed out connecting to guest vsock after 18446744073s"},
        {AsyncVsockConnectorError::noSocketDevice(), "No virtio socket device is configured on the VM"},
        {AsyncVsockConnectorError::cancelled(), "Vsock connect operation was cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

// The connector looks for a device when connect() is called. A device that exists but refuses must
// have its VirtError passed on unchanged, while a missing device and a missing machine both end as
// noSocketDevice.
TEST(AsyncVsockConnector, ConnectsThroughTheMachinesFirstSocketDevice) {
    enum class Machine { withSocketDevice, withoutSocketDevice, gone };
    struct Case {
        const char* name;
        Machine machine;
        bool expectNoSocketDevice;  // otherwise the device's own refusal
    } cases[] = {
        {"a stopped machine's device refuses with its own error", Machine::withSocketDevice, false},
        {"no socket device", Machine::withoutSocketDevice, true},
        {"machine that is gone", Machine::gone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        auto configuration = validConfiguration(folder.path().toStdString());
        if (c.machine == Machine::withoutSocketDevice)
            configuration->setSocketDevices({});
        auto vmQueue = DispatchQueue::makeSerial("pelko.test.vm");
        auto machine = std::make_shared<VirtualMachine>(configuration, vmQueue);
        const AsyncVsockConnector connector(machine, vmQueue, 5001, 5);
        EXPECT_EQ(connector.timeoutNanoseconds(), 5'000'000'000u);
        // Drops the test's own reference after the connector was built. The expected
        // noSocketDevice holds only if the connector does not keep the machine alive.
        if (c.machine == Machine::gone)
            machine.reset();

        Waiter waiter;
        connector.connect(waiter.completion());
        auto& outcome = waiter.wait();
        if (c.expectNoSocketDevice) {
            EXPECT_EQ(connectorError(outcome.result), AsyncVsockConnectorError::noSocketDevice());
        } else {
            // connectorError() would turn a VirtError into nullopt, so the exception is caught
            // here to check its code.
            try {
                outcome.result.rethrowIfFailure();
                ADD_FAILURE() << "connected to a stopped machine";
            } catch (const VirtError& error) {
                EXPECT_EQ(error.code(), VirtError::Code::connectionFailed);
            }
        }
        // An empty block on the serial queue waits for the blocks queued there before it, so a
        // second completion among them would already be counted below.
        vmQueue->sync([] {});
        EXPECT_EQ(waiter.completions(), 1);
    }
}

// The operation drops its completion, so only the timer can end the attempt. 500,000,000 ns is
// half a second, and the message counts whole seconds, rounded down: 0s.
TEST(AsyncVsockConnector, OperationThatNeverAnswersTimesOutInWholeSeconds) {
    const AsyncVsockConnector connector(500'000'000, [](AsyncVsockConnector::ConnectionCompletion) {});
    Waiter waiter;
    connector.connect(waiter.completion());
    EXPECT_EQ(waiter.wait().result.errorMessage(), "Timed out connecting to guest vsock after 0s");
}

TEST(AsyncVsockConnector, LateConnectionsAreClosed) {
    enum class Ending { timeout, cancel };
    for (const auto ending : {Ending::timeout, Ending::cancel}) {
        SCOPED_TRACE(ending == Ending::timeout ? "after a time-out" : "after a cancel");
        FakeVirtioSocketDevice device;
        // Holding the answer keeps the connection back until the test releases it, so the time-out
        // or cancel surely comes first.
        device.setAnswer(Answer::hold);
        // A time-out of 0 lets the timer end the attempt right away; 3,600,000,000,000 ns is one
        // hour, so in the other case the timer cannot get ahead of the cancel.
        const AsyncVsockConnector connector(
            ending == Ending::timeout ? 0 : 3'600'000'000'000,
            [&](auto completion) { device.connect(5001, std::move(completion)); });
        Waiter waiter;
        auto attempt = connector.connect(waiter.completion());
        if (ending == Ending::cancel) {
            attempt->cancel();
            // The cancel decided at once, inside the call.
            EXPECT_EQ(waiter.completions(), 1);
            // Cancelling an attempt that has already ended must do nothing; the last count in the
            // loop would show a second report.
            attempt->cancel();
        }
        const auto expected = ending == Ending::timeout ? AsyncVsockConnectorError::timeout(0)
                                                        : AsyncVsockConnectorError::cancelled();
        EXPECT_EQ(connectorError(waiter.wait().result), expected);
        // Released only after wait() has returned, which makes this connection late by
        // construction.
        device.releaseHeld();
        // The fake counts an answer as done once the completion has returned, so a close made
        // inside it is visible to isClosed(). It also keeps the device alive until its queued
        // answer is finished.
        device.waitUntilAnswered();
        ASSERT_EQ(device.connectionsMade(), 1u);
        EXPECT_TRUE(device.isClosed(0));
        EXPECT_EQ(waiter.completions(), 1);
    }
}

TEST(AsyncVsockConnector, ImmediateAnswerCancelsTheTimer) {
    FakeVirtioSocketDevice device;
    device.setAnswer(Answer::hold);
    // The operation answers inside connect(), long before its time-out.
    const AsyncVsockConnector connector(100'000'000, [&](auto completion) {
        // The fake answers from another thread, and waiting here holds connect() back until that
        // completion has returned. That is why the count can be checked right after connect()
        // without a wait.
        device.connect(7, std::move(completion));
        device.releaseHeld();
        device.waitUntilAnswered();
    });
    Waiter waiter;
    connector.connect(waiter.completion());
    EXPECT_EQ(waiter.completions(), 1);
    ASSERT_TRUE(waiter.wait().result.ok());
    // Give the timer ample time past its deadline: it must not report a second outcome.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiter.completions(), 1);
    // The waiter's outcome still owns the connection, so the near end must be open.
    EXPECT_FALSE(device.isClosed(0));
}

// An exception from the operation becomes the attempt's failure and keeps its message. With a
// time-out of one hour the timer cannot be the source, and the count is read without waiting
// because the failure is reported inside connect().
TEST(AsyncVsockConnector, OperationThatThrowsCompletesOnce) {
    const AsyncVsockConnector connector(3'600'000'000'000,
                                        [](auto) { throw std::runtime_error("no machine"); });
    Waiter waiter;
    connector.connect(waiter.completion());
    EXPECT_EQ(waiter.completions(), 1);
    EXPECT_EQ(waiter.wait().result.errorMessage(), "no machine");
}

TEST(AsyncVsockConnector, LongTimeOutsAreClamped) {
    const auto never = [](AsyncVsockConnector::ConnectionCompletion) {};
    // Only the computed time-out is read from these two connectors, so an empty machine pointer is
    // enough.
    const AsyncVsockConnector largest(std::weak_ptr<VirtualMachine>(),
                                      DispatchQueue::makeSerial("pelko.test.vm"), 5001,
                                      AsyncVsockConnector::maxTimeoutSeconds);
    // 18,446,744,073 s times 1,000,000,000 still fits below UINT64_MAX, which is
    // 18,446,744,073,709,551,615; one second more would wrap round. Larger requests must therefore
    // give this same value.
    EXPECT_EQ(largest.timeoutNanoseconds(), 18'446'744'073'000'000'000u);
    const AsyncVsockConnector beyond(std::weak_ptr<VirtualMachine>(),
                                     DispatchQueue::makeSerial("pelko.test.vm"), 5001, UINT64_MAX);
    EXPECT_EQ(beyond.timeoutNanoseconds(), 18'446'744'073'000'000'000u);

    // A time-out far beyond the clock's range still lets a cancel decide.
    const AsyncVsockConnector endless(UINT64_MAX, never);
    Waiter waiter;
    endless.connect(waiter.completion())->cancel();
    EXPECT_EQ(connectorError(waiter.wait().result), AsyncVsockConnectorError::cancelled());
}

// Connection, timer and cancel race on different threads across many attempts. Each attempt must
// end exactly once, every connection it was given must stay open until its owner lets go, and every
// connection that came too late must be closed.
TEST(AsyncVsockConnector, RacingSourcesResolveExactlyOnce) {
    constexpr int rounds = 8;
    constexpr int attemptsPerRound = 150;
    int connected = 0, timedOut = 0, cancelled = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Seeding with the round number repeats the same delays on each run, although thread
        // scheduling still varies.
        std::mt19937 random(round);
        // All three delays come from the same range of 0 to 400 microseconds, so any source can be
        // first.
        std::uniform_int_distribution<int> microseconds(0, 400);
        FakeVirtioSocketDevice device;
        // The completions hold a pointer to their Waiter; the unique_ptr keeps that address fixed
        // while the vector grows.
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (int i = 0; i < attemptsPerRound; ++i) {
            const auto answerDelay = std::chrono::microseconds(microseconds(random));
            const auto timeout = std::chrono::microseconds(microseconds(random));
            const auto cancelDelay = std::chrono::microseconds(microseconds(random));
            // The connector is destroyed at the end of each loop pass while its attempt may still
            // be running, so an attempt must not depend on it.
            const AsyncVsockConnector connector(std::chrono::nanoseconds(timeout).count(),
                                                [&device, answerDelay](auto completion) {
                                                    // Each attempt gets its own delay: set and connect under
                                                    // one device lock.
                                                    static std::mutex deviceSetup;
                                                    // Being static, the mutex is shared by the lambdas
                                                    // of all attempts. Without it another attempt could
                                                    // replace the delay between the two calls.
                                                    std::lock_guard lock(deviceSetup);
                                                    device.setAnswer(Answer::connection, answerDelay);
                                                    device.connect(5001, std::move(completion));
                                                });
            waiters.push_back(std::make_unique<Waiter>());
            auto attempt = connector.connect(waiters.back()->completion());
            // The block holds its own copy of the attempt, which keeps it usable after this loop
            // pass ends.
            DispatchQueue::global().asyncAfter(cancelDelay, [attempt] { attempt->cancel(); });
        }
        // connect() runs the operation before it returns, so all 150 connects are registered by
        // now and the number of connections is final after this wait.
        device.waitUntilAnswered();

        std::vector<VirtioSocketConnection> delivered;
        for (auto& waiter : waiters) {
            auto& outcome = waiter->wait();
            if (outcome.result.ok()) {
                // Moving the connection out makes this vector its owner, so it stays open until
                // the vector is cleared.
                delivered.push_back(std::move(outcome.result).value());
                ++connected;
            } else if (const auto error = connectorError(outcome.result)) {
                ++(error->kind() == AsyncVsockConnectorError::Kind::timeout ? timedOut : cancelled);
            } else {
                // A failure that is not the connector's own error raises none of the counters, so
                // the total at the end would fall short as well.
                ADD_FAILURE() << outcome.result.errorMessage();
            }
        }
        // Every timer and cancel has had its chance to report a second outcome.
        std::this_thread::sleep_for(20ms);
        for (auto& waiter : waiters)
            EXPECT_EQ(waiter->completions(), 1);

        // The fake makes a connection for each attempt, even one that has already timed out or
        // been cancelled.
        ASSERT_EQ(device.connectionsMade(), static_cast<std::size_t>(attemptsPerRound));
        std::size_t closed = 0;
        for (std::size_t i = 0; i < device.connectionsMade(); ++i)
            closed += device.isClosed(i);
        // Whatever was not delivered came too late and must be closed: with 40 delivered, 110 of
        // the 150 are closed and the other 40 are still open.
        EXPECT_EQ(closed, attemptsPerRound - delivered.size());
        // Destroying the owners closes the delivered connections, after which none may be left
        // open.
        delivered.clear();
        for (std::size_t i = 0; i < device.connectionsMade(); ++i)
            EXPECT_TRUE(device.isClosed(i));
    }
    // The split depends on scheduling, so it is printed for information and only the total of 8 *
    // 150 = 1200 is checked.
    std::printf("outcomes: %d connected, %d timed out, %d cancelled\n", connected, timedOut, cancelled);
    EXPECT_EQ(connected + timedOut + cancelled, rounds * attemptsPerRound);
}
