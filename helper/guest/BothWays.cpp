/*
 * Runs two copy directions side by side and joins them before returning, keeping the first
 * exception for the caller.
 */
#include "helper/guest/BothWays.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"

#include <exception>
#include <mutex>

namespace pelko::helper {

void runBothWays(const std::function<void()>& forward, const std::function<void()>& backward,
                 const std::function<void()>& endTheOther) {
    std::mutex lock;
    std::exception_ptr firstError;
    const auto guarded = [&](const std::function<void()>& direction) {
        try {
            direction();
        } catch (...) {
            {
                // The lock covers only the stored error; endTheOther runs outside it. If both
                // directions fail, endTheOther is called twice and the later error is dropped.
                std::lock_guard guard(lock);
                if (!firstError)
                    firstError = std::current_exception();
            }
            endTheOther();
        }
    };

    platform::DispatchSemaphore backwardDone;
    // The task refers to locals of this function, so the wait below must happen before returning.
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([&] {
        guarded(backward);
        backwardDone.signal();
    });
    guarded(forward);
    backwardDone.wait();
    if (firstError)
        std::rethrow_exception(firstError);
}

}  // namespace pelko::helper
