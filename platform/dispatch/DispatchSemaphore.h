#pragma once
// A counting semaphore with an optional time-out on wait.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace pelko::platform {

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(int value = 0) : m_value(value) {}
    void signal();
    // Returns false when the timeout passed before a signal.
    bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

private:
    std::mutex m_mutex;
    std::condition_variable m_signalled;
    int m_value;
};

}  // namespace pelko::platform
