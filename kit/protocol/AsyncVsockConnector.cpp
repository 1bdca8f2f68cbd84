// The three sources of an attempt's outcome (the operation, the timer, a cancel) meet only in
// Attempt::resume, which lets the first one win under a mutex and drops the others.
#include "kit/protocol/AsyncVsockConnector.h"

#include "platform/virt/VirtualMachine.h"

#include <algorithm>
#include <chrono>

namespace pelko::kit {

using platform::Result;
using platform::VirtioSocketConnection;

namespace {

constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;

// The clock cannot add much more than this; a longer time-out would never fire anyway.
constexpr auto longestTimerDelay = std::chrono::hours(24 * 365 * 100);

std::chrono::nanoseconds timerDelay(std::uint64_t timeoutNanoseconds) {
    const auto longest = static_cast<std::uint64_t>(std::chrono::nanoseconds(longestTimerDelay).count());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(timeoutNanoseconds, longest)));
}

}  // namespace

void AsyncVsockConnector::Attempt::cancel() {
    resume(Result<VirtioSocketConnection>::failure(AsyncVsockConnectorError::cancelled()));
}

void AsyncVsockConnector::Attempt::resume(Result<VirtioSocketConnection> result) {
    ConnectionCompletion completion;
    std::shared_ptr<platform::DispatchWorkItem> timeoutItem;
    {
        std::lock_guard lock(m_lock);
        if (m_isDone)
            return;  // a late connection in `result` is closed as it goes out of scope
        m_isDone = true;
        completion = std::move(m_completion);
        timeoutItem = std::move(m_timeoutItem);
        m_completion = nullptr;
    }
    // Outside the lock: the completion may start another attempt or cancel this one.
    if (timeoutItem)
        timeoutItem->cancel();
    completion(std::move(result));
}

AsyncVsockConnector::AsyncVsockConnector(std::weak_ptr<platform::VirtualMachine> vm,
                                         std::shared_ptr<platform::DispatchQueue> vmQueue, std::uint32_t port,
                                         std::uint64_t timeoutSeconds)
    : AsyncVsockConnector(
          std::min(timeoutSeconds, maxTimeoutSeconds) * nanosecondsPerSecond,
          [vm = std::move(vm), vmQueue = std::move(vmQueue), port](ConnectionCompletion completion) {
              vmQueue->async([vm, port, completion = std::move(completion)] {
                  const auto machine = vm.lock();
                  if (!machine || machine->socketDevices().empty()) {
                      completion(Result<VirtioSocketConnection>::failure(
                          AsyncVsockConnectorError::noSocketDevice()));
                      return;
                  }
                  machine->socketDevices().front()->connect(port, completion);
              });
          }) {}

AsyncVsockConnector::AsyncVsockConnector(std::uint64_t timeoutNanoseconds, ConnectOperation connectOperation)
    : m_timeoutNanoseconds(timeoutNanoseconds), m_connectOperation(std::move(connectOperation)) {}

std::shared_ptr<AsyncVsockConnector::Attempt> AsyncVsockConnector::connect(
    ConnectionCompletion completion) const {
    auto attempt = std::make_shared<Attempt>();
    attempt->m_completion = std::move(completion);

    // The timer keeps the attempt alive so that a caller who drops the handle still hears of it;
    // the cycle through m_timeoutItem is broken when the attempt ends.
    const std::uint64_t seconds = m_timeoutNanoseconds / nanosecondsPerSecond;
    auto timeoutItem = std::make_shared<platform::DispatchWorkItem>([attempt, seconds] {
        attempt->resume(Result<VirtioSocketConnection>::failure(AsyncVsockConnectorError::timeout(seconds)));
    });
    {
        std::lock_guard lock(attempt->m_lock);
        attempt->m_timeoutItem = timeoutItem;
    }
    platform::DispatchQueue::global().asyncAfter(timerDelay(m_timeoutNanoseconds), timeoutItem);

    try {
        m_connectOperation(
            [attempt](Result<VirtioSocketConnection> result) { attempt->resume(std::move(result)); });
    } catch (...) {
        // An operation that fails before it starts is an outcome too, not a second one.
        attempt->resume(Result<VirtioSocketConnection>::failure(std::current_exception()));
    }
    return attempt;
}

}  // namespace pelko::kit
