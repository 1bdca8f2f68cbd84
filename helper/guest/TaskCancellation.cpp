// Handlers run outside the lock, one at a time, so a handler may take locks of its own; a
// registration that goes away while its handler runs waits for it instead of racing it.
#include "helper/guest/TaskCancellation.h"

#include <utility>

namespace pelko::helper {

TaskCancellation::TaskCancellation(TaskCancellation& parent) {
    // If the parent is already cancelled, the handler runs right here and the child starts out
    // cancelled. The link points to the parent, which must therefore outlive the child.
    m_parentLink = parent.onCancel([this] { cancel(); });
}

TaskCancellation::~TaskCancellation() {
    // Waits for a parent that is running cancel() on this task in another thread, while the mutex
    // and the handlers still exist.
    m_parentLink = Registration();
}

void TaskCancellation::cancel() {
    std::unique_lock lock(m_mutex);
    if (m_cancelled)
        return;
    m_cancelled = true;
    // Starts from begin() each round, since other handlers may be unregistered while the lock is
    // open. Ids grow, so handlers run in order of registration.
    while (!m_handlers.empty()) {
        auto entry = m_handlers.begin();
        const std::uint64_t id = entry->first;
        auto handler = std::move(entry->second);
        m_handlers.erase(entry);
        m_runningID = id;
        m_runningThread = std::this_thread::get_id();
        lock.unlock();
        handler();
        lock.lock();
        // Ids start at 1, so 0 stands for no running handler.
        m_runningID = 0;
        m_handlerDone.notify_all();
    }
}

bool TaskCancellation::isCancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

TaskCancellation::Registration TaskCancellation::onCancel(std::function<void()> handler) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled) {
            const std::uint64_t id = m_nextID++;
            m_handlers.emplace(id, std::move(handler));
            return Registration(this, id);
        }
    }
    // Runs after the lock is released, and the empty registration returned has nothing to wait
    // for.
    handler();
    return Registration();
}

void TaskCancellation::unregister(std::uint64_t id) {
    std::unique_lock lock(m_mutex);
    m_handlers.erase(id);
    // A handler that drops its own registration runs on the cancelling thread; waiting there for
    // itself would never end.
    if (m_runningThread != std::this_thread::get_id())
        m_handlerDone.wait(lock, [&] { return m_runningID != id; });
}

TaskCancellation::Registration::Registration(Registration&& other) noexcept
    : m_task(std::exchange(other.m_task, nullptr)), m_id(other.m_id) {}

TaskCancellation::Registration& TaskCancellation::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        m_task = std::exchange(other.m_task, nullptr);
        m_id = other.m_id;
    }
    return *this;
}

TaskCancellation::Registration::~Registration() {
    release();
}

void TaskCancellation::Registration::release() {
    if (auto* task = std::exchange(m_task, nullptr))
        task->unregister(m_id);
}

}  // namespace pelko::helper
