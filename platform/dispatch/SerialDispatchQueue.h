#pragma once
// A serial queue: one thread runs its tasks one at a time, in submission order.

#include "platform/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pelko::platform {

class SerialDispatchQueue final : public DispatchQueue {
public:
    explicit SerialDispatchQueue(std::string label);
    // Finishes the tasks already submitted, then ends the thread.
    ~SerialDispatchQueue() override;

    void async(Task task) override;

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace pelko::platform
