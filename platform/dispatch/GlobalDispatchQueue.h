#pragma once
// A global concurrent queue: tasks run in parallel on a pool that grows whenever
// every worker is busy, so long blocking work (accept loops, socket reads) never
// starves later tasks. Idle workers leave after a while.

#include "platform/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace pelko::platform {

class GlobalDispatchQueue final : public DispatchQueue {
public:
    explicit GlobalDispatchQueue(std::string label);
    void async(Task task) override;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    int m_idleWorkers = 0;
};

}  // namespace pelko::platform
