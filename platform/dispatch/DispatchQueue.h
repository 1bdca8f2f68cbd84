#pragma once
// Dispatch queues: serial queues (one thread each, named by their label), the
// elastic global queues for blocking work, and the main queue (the process's
// Qt event loop). Tasks run in the order they were submitted to a serial queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace pelko::platform {

enum class QualityOfService { userInteractive, userInitiated, defaultQoS, utility, background };

// A task that can be cancelled before it starts (a cancelled item does nothing when run).
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> block);
    void perform();
    void cancel();
    bool isCancelled() const;

private:
    std::function<void()> m_block;
    std::atomic<bool> m_cancelled{false};
};

class DispatchQueue {
public:
    using Task = std::function<void()>;

    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    virtual void async(Task task) = 0;
    void async(const std::shared_ptr<DispatchWorkItem>& item);
    void asyncAfter(std::chrono::nanoseconds delay, Task task);
    void asyncAfter(std::chrono::nanoseconds delay, const std::shared_ptr<DispatchWorkItem>& item);

    // Runs the block on this queue and waits for its result. Called from the queue
    // itself it runs inline rather than deadlocking. Exceptions reach the caller.
    template <typename F>
    auto sync(F&& block) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent())
            return block();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(block));
        auto result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    const std::string& label() const { return m_label; }
    virtual bool isCurrent() const;

    static DispatchQueue& main();
    static DispatchQueue& global(QualityOfService qos = QualityOfService::defaultQoS);
    static std::shared_ptr<DispatchQueue> makeSerial(std::string label,
                                                     QualityOfService qos = QualityOfService::defaultQoS);
    // The queue whose task runs on this thread, or nullptr.
    static const DispatchQueue* current();

protected:
    explicit DispatchQueue(std::string label) : m_label(std::move(label)) {}
    // Runs one task; an exception it lets out is reported and goes no further, so that one bad
    // task never takes a worker (or the main loop) down with it.
    void runTask(const Task& task) const { runTask(task, m_label); }
    static void runTask(const Task& task, const std::string& label);
    // Marks the running thread as executing tasks of this queue.
    class CurrentQueueScope {
    public:
        explicit CurrentQueueScope(const DispatchQueue* queue);
        ~CurrentQueueScope();

    private:
        const DispatchQueue* m_previous;
    };

private:
    std::string m_label;
};

}  // namespace pelko::platform
