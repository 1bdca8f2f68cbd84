/*
 * Counts tasks in flight under one mutex; the step down to zero wakes the waiters and sends the
 * stored notifications to their queues. async() wraps a task in enter() and leave(), and its task
 * keeps a plain pointer to the group, which must therefore outlive it.
 */
#include "platform/dispatch/DispatchGroup.h"

#include <stdexcept>

namespace pelko::platform {

void DispatchGroup::enter() {
    std::lock_guard lock(m_mutex);
    ++m_count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<DispatchQueue*, DispatchQueue::Task>> due;
    {
        std::lock_guard lock(m_mutex);
        if (m_count == 0)
            throw std::logic_error("DispatchGroup::leave without enter");
        if (--m_count > 0)
            return;
        // Taken out under the lock, so each notification is sent once; the queues are called after
        // the lock is released.
        due.swap(m_notifications);
    }
    m_empty.notify_all();
    for (auto& [queue, task] : due)
        queue->async(std::move(task));
}

void DispatchGroup::async(DispatchQueue& queue, DispatchQueue::Task task) {
    // Counted before it is queued, so a wait() right after async() already sees it.
    enter();
    queue.async([this, task = std::move(task)] {
        // The destructor calls leave() even when the task throws.
        struct Leave {
            DispatchGroup* group;
            ~Leave() { group->leave(); }
        } leave{this};
        task();
    });
}

bool DispatchGroup::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock lock(m_mutex);
    if (!timeout) {
        m_empty.wait(lock, [this] { return m_count == 0; });
        return true;
    }
    return m_empty.wait_for(lock, *timeout, [this] { return m_count == 0; });
}

void DispatchGroup::notify(DispatchQueue& queue, DispatchQueue::Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_count > 0) {
            m_notifications.emplace_back(&queue, std::move(task));
            return;
        }
    }
    queue.async(std::move(task));
}

}  // namespace pelko::platform
