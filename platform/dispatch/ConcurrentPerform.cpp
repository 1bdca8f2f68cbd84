/*
 * Spreads the indices of a range over helper threads and the calling thread. All of them run the
 * same loop, taking the next index from one atomic counter, so a slow call holds up only its own
 * thread. The helpers are joined before anything is thrown, as they use this call's locals by
 * reference.
 */
#include "platform/dispatch/ConcurrentPerform.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pelko::platform {

void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body,
                       std::size_t maxThreads) {
    // hardware_concurrency() may return 0 when the number is unknown.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With 3 iterations, 8 cores and maxThreads 8 this is 3: two helpers and the caller.
    const std::size_t threads = std::min({iterations, cores, std::max<std::size_t>(1, maxThreads)});
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto work = [&] {
        for (std::size_t index; !failed && (index = next.fetch_add(1)) < iterations;) {
            try {
                body(index);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                // Later failures are dropped.
                if (!failure)
                    failure = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: those that run, this one among them, do all the work.
    }
    work();
    for (auto& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace pelko::platform
