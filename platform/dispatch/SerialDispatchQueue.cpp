#include "platform/dispatch/SerialDispatchQueue.h"

#include <pthread.h>

namespace pelko::platform {

SerialDispatchQueue::SerialDispatchQueue(std::string label)
    : DispatchQueue(std::move(label)), m_backlog(std::make_shared<Backlog>()) {
    m_backlog->label = this->label();
    m_thread = std::thread([this, backlog = m_backlog] { run(this, backlog); });
    // Thread names are limited to 15 bytes; the tail of a label is the distinctive part.
    std::string name = this->label();
    if (name.size() > 15)
        name = name.substr(name.size() - 15);
    pthread_setname_np(m_thread.native_handle(), name.c_str());
}

SerialDispatchQueue::~SerialDispatchQueue() {
    {
        std::lock_guard lock(m_backlog->mutex);
        m_backlog->stopping = true;
    }
    m_backlog->wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();  // the last owner let go from inside one of our tasks
    else
        m_thread.join();
}

void SerialDispatchQueue::async(Task task) {
    {
        std::lock_guard lock(m_backlog->mutex);
        m_backlog->tasks.push_back(std::move(task));
    }
    m_backlog->wake.notify_one();
}

// The queue itself may be gone while this runs (see the destructor): only the backlog is read,
// and the queue's address serves only as the mark of the running thread.
void SerialDispatchQueue::run(const SerialDispatchQueue* queue, const std::shared_ptr<Backlog>& backlog) {
    CurrentQueueScope scope(queue);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(backlog->mutex);
            backlog->wake.wait(lock, [&] { return backlog->stopping || !backlog->tasks.empty(); });
            if (backlog->tasks.empty())
                return;
            task = std::move(backlog->tasks.front());
            backlog->tasks.pop_front();
        }
        runTask(task, backlog->label);
    }
}

}  // namespace pelko::platform
