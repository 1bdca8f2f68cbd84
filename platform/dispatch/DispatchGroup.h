#pragma once
// A group of tasks in flight: enter/leave count them, wait blocks until none is
// left, notify runs a task on a queue once none is left.

#include "platform/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace pelko::platform {

class DispatchGroup {
public:
    void enter();
    void leave();
    void async(DispatchQueue& queue, DispatchQueue::Task task);
    // Returns false when the timeout passed with tasks still in flight.
    bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
    void notify(DispatchQueue& queue, DispatchQueue::Task task);

private:
    std::mutex m_mutex;
    std::condition_variable m_empty;
    int m_count = 0;
    std::vector<std::pair<DispatchQueue*, DispatchQueue::Task>> m_notifications;
};

}  // namespace pelko::platform
