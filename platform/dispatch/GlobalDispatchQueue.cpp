/*
 * Runs posted tasks on detached worker threads that share one task deque. Posting either wakes an
 * idle worker or starts a new one, and each worker loops taking the oldest task until it has
 * waited idle too long. One mutex guards the deque and both worker counts, so the choice between
 * waking and spawning sees them in step.
 */
#include "platform/dispatch/GlobalDispatchQueue.h"

#include "platform/dispatch/DispatchLog.h"
#include "platform/text/TerminalText.h"

#include <system_error>
#include <thread>

namespace pelko::platform {

namespace {
constexpr auto idleWorkerLifetime = std::chrono::seconds(10);
}

GlobalDispatchQueue::GlobalDispatchQueue(std::string label) : DispatchQueue(std::move(label)) {}

void GlobalDispatchQueue::async(Task task) {
    bool needWorker = false;
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // Every waiting task wants a worker of its own: spawn when idle ones can't cover them.
        needWorker = m_tasks.size() > static_cast<size_t>(m_idleWorkers) && m_workers < maxWorkers;
        // With two idle workers, a third waiting task starts a new one. It is counted before the
        // lock is released, so simultaneous posts cannot pass the bound together.
        if (needWorker)
            ++m_workers;
    }
    if (!needWorker) {
        m_wake.notify_one();
        return;
    }
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error& error) {
        // Out of threads: the task waits for a worker that exists or a later one.
        std::lock_guard lock(m_mutex);
        --m_workers;
        if (!m_refusalReported)
            qCWarning(dispatchLog, "dispatch: %s cannot start a worker: %s",
                      terminalSafeText(label()).c_str(), terminalSafeText(error.what()).c_str());
        m_refusalReported = true;
    }
}

void GlobalDispatchQueue::work() {
    CurrentQueueScope scope(this);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            while (m_tasks.empty()) {
                ++m_idleWorkers;
                const bool woken = m_wake.wait_for(lock, idleWorkerLifetime) == std::cv_status::no_timeout;
                --m_idleWorkers;
                // A task may arrive just as the wait times out, so the worker leaves only if the
                // deque is still empty.
                if (!woken && m_tasks.empty()) {
                    --m_workers;
                    return;
                }
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // The lock is already released here, so other workers can take tasks meanwhile.
        runTask(task);
    }
}

}  // namespace pelko::platform
