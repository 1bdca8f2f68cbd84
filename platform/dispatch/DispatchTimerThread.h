#pragma once
// One thread that holds every delayed task until its deadline, then hands it to
// its queue.

#include "platform/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pelko::platform {

class DispatchTimerThread {
public:
    static DispatchTimerThread& shared();
    void schedule(std::chrono::steady_clock::time_point deadline, DispatchQueue& queue,
                  DispatchQueue::Task task);

private:
    DispatchTimerThread();
    void run();

    struct Pending {
        DispatchQueue* queue;
        DispatchQueue::Task task;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, Pending> m_pending;
};

}  // namespace pelko::platform
