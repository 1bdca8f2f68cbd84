#pragma once
// A global concurrent queue: tasks run in parallel on a pool that grows whenever every worker is
// busy, up to a bound, so that blocking work (socket reads, copies) rarely starves later tasks
// while no burst of work can take every thread the process may have. Beyond the bound, and when
// the system refuses a thread, tasks wait for a worker. Idle workers leave after a while.

#include "platform/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace pelko::platform {

class GlobalDispatchQueue final : public DispatchQueue {
public:
    static constexpr int maxWorkers = 64;

    explicit GlobalDispatchQueue(std::string label);
    void async(Task task) override;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    int m_workers = 0;
    int m_idleWorkers = 0;
    bool m_refusalReported = false;
};

}  // namespace pelko::platform
