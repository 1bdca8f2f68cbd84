/*
 * Delayed tasks sit in a multimap sorted by deadline. schedule adds to it from the calling thread,
 * and one detached thread sleeps until the earliest deadline, then passes that task to its queue.
 */
#include "platform/dispatch/DispatchTimerThread.h"

#include <pthread.h>

namespace pelko::platform {

DispatchTimerThread& DispatchTimerThread::shared() {
    // Never destroyed: its thread may be waiting when the process exits.
    static auto* instance = new DispatchTimerThread();
    return *instance;
}

DispatchTimerThread::DispatchTimerThread() {
    std::thread thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "dispatch-timers");
    thread.detach();
}

void DispatchTimerThread::schedule(std::chrono::steady_clock::time_point deadline, DispatchQueue& queue,
                                   DispatchQueue::Task task) {
    {
        std::lock_guard lock(m_mutex);
        m_pending.emplace(deadline, Pending{&queue, std::move(task)});
    }
    m_wake.notify_one();
}

void DispatchTimerThread::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_pending.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto first = m_pending.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            // The wait may end because an earlier task came in, so the first entry is looked up
            // afresh.
            m_wake.wait_until(lock, first->first);
            continue;
        }
        Pending due = std::move(first->second);
        m_pending.erase(first);
        // Unlocked for the hand-over, so that other threads can schedule while async runs.
        lock.unlock();
        due.queue->async(std::move(due.task));
        lock.lock();
    }
}

}  // namespace pelko::platform
