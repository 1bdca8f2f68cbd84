#pragma once
// Cancellation of a background task that blocks in channel calls: whoever holds the task's token
// may cancel it from any thread, and the calls it is blocked in end at once (each channel says how).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace pelko::helper {

class TaskCancellation {
public:
    TaskCancellation() = default;
    // A child task: cancelled with its parent, and cancellable on its own.
    explicit TaskCancellation(TaskCancellation& parent);
    ~TaskCancellation();
    TaskCancellation(const TaskCancellation&) = delete;
    TaskCancellation& operator=(const TaskCancellation&) = delete;

    // Runs every registered handler once, on the calling thread; later calls do nothing.
    void cancel();
    bool isCancelled() const;

    // Keeps a handler registered for as long as it lives. Its destruction waits for the handler if
    // another thread is running it, so what the handler touches may go right after.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();

    private:
        friend class TaskCancellation;
        Registration(TaskCancellation* task, std::uint64_t id) : m_task(task), m_id(id) {}
        void release();
        TaskCancellation* m_task = nullptr;
        std::uint64_t m_id = 0;
    };

    // The handler runs when the task is cancelled, or at once on this thread when it already is.
    [[nodiscard]] Registration onCancel(std::function<void()> handler);

private:
    void unregister(std::uint64_t id);

    mutable std::mutex m_mutex;
    std::condition_variable m_handlerDone;
    bool m_cancelled = false;
    std::uint64_t m_nextID = 1;
    std::map<std::uint64_t, std::function<void()>> m_handlers;
    // The handler that cancel() is running now, and on which thread.
    std::uint64_t m_runningID = 0;
    std::thread::id m_runningThread;
    Registration m_parentLink;
};

}  // namespace pelko::helper
