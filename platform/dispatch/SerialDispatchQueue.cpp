#include "platform/dispatch/SerialDispatchQueue.h"

#include <pthread.h>

namespace pelko::platform {

SerialDispatchQueue::SerialDispatchQueue(std::string label) : DispatchQueue(std::move(label)) {
    m_thread = std::thread([this] { run(); });
    // Thread names are limited to 15 bytes; the tail of a label is the distinctive part.
    std::string name = this->label();
    if (name.size() > 15)
        name = name.substr(name.size() - 15);
    pthread_setname_np(m_thread.native_handle(), name.c_str());
}

SerialDispatchQueue::~SerialDispatchQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();  // the last owner let go from inside one of our tasks
    else
        m_thread.join();
}

void SerialDispatchQueue::async(Task task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void SerialDispatchQueue::run() {
    CurrentQueueScope scope(this);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        runTask(task);
    }
}

}  // namespace pelko::platform
