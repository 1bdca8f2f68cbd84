#pragma once
// A serial queue: one thread runs its tasks one at a time, in submission order.

#include "platform/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <memory>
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
    // Shared with the thread, so that a queue whose last owner lets go from inside one of its own
    // tasks leaves the thread something alive to finish its work on.
    struct Backlog {
        std::string label;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        bool stopping = false;
    };

    static void run(const SerialDispatchQueue* queue, const std::shared_ptr<Backlog>& backlog);

    std::shared_ptr<Backlog> m_backlog;
    std::thread m_thread;
};

}  // namespace pelko::platform
