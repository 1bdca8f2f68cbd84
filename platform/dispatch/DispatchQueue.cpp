/*
 * Holds what the kinds of queue share: delayed and cancellable tasks, the record of which queue
 * runs on a thread, and access to the main, global and serial queues. The overloads for delays and
 * work items all end in the virtual async(Task) or the shared timer thread. Queues mark their
 * thread with a CurrentQueueScope, which is what isCurrent() and through it sync() go by.
 */
#include "platform/dispatch/DispatchQueue.h"

#include "platform/dispatch/DispatchLog.h"
#include "platform/dispatch/DispatchTimerThread.h"
#include "platform/dispatch/GlobalDispatchQueue.h"
#include "platform/dispatch/MainDispatchQueue.h"
#include "platform/dispatch/SerialDispatchQueue.h"
#include "platform/text/TerminalText.h"

namespace pelko::platform {

namespace {
// One per thread; null where no scope is open.
thread_local const DispatchQueue* currentQueue = nullptr;
}

DispatchWorkItem::DispatchWorkItem(std::function<void()> block) : m_block(std::move(block)) {}

// The flag is read once, before the block starts: cancel() does not stop a block already running.
void DispatchWorkItem::perform() {
    if (!m_cancelled.load())
        m_block();
}

void DispatchWorkItem::cancel() {
    m_cancelled.store(true);
}

bool DispatchWorkItem::isCancelled() const {
    return m_cancelled.load();
}

void DispatchQueue::async(const std::shared_ptr<DispatchWorkItem>& item) {
    async([item] { item->perform(); });
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    // The deadline is fixed at the call, on a clock that changes of the system time do not move.
    DispatchTimerThread::shared().schedule(std::chrono::steady_clock::now() + delay, *this, std::move(task));
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay,
                               const std::shared_ptr<DispatchWorkItem>& item) {
    asyncAfter(delay, [item] { item->perform(); });
}

void DispatchQueue::runTask(const Task& task, const std::string& label) {
    try {
        task();
    } catch (const std::exception& error) {
        qCWarning(dispatchLog, "dispatch: task on %s threw: %s", terminalSafeText(label).c_str(),
                  terminalSafeText(error.what()).c_str());
    }
}

bool DispatchQueue::isCurrent() const {
    return currentQueue == this;
}

const DispatchQueue* DispatchQueue::current() {
    return currentQueue;
}

// The earlier queue is kept and put back, so scopes can nest.
DispatchQueue::CurrentQueueScope::CurrentQueueScope(const DispatchQueue* queue) : m_previous(currentQueue) {
    currentQueue = queue;
}

DispatchQueue::CurrentQueueScope::~CurrentQueueScope() {
    currentQueue = m_previous;
}

DispatchQueue& DispatchQueue::main() {
    static auto* queue = new MainDispatchQueue();
    return *queue;
}

DispatchQueue& DispatchQueue::global(QualityOfService qos) {
    // Never destroyed: detached workers may still be running at exit.
    static auto* queues = new GlobalDispatchQueue[5]{
        GlobalDispatchQueue("pelko.global.user-interactive"),
        GlobalDispatchQueue("pelko.global.user-initiated"),
        GlobalDispatchQueue("pelko.global.default"),
        GlobalDispatchQueue("pelko.global.utility"),
        GlobalDispatchQueue("pelko.global.background"),
    };
    // The enum value is the index, so the array must keep the enum's order: utility is 3, the
    // fourth entry.
    return queues[static_cast<int>(qos)];
}

// The quality of service has no effect on a serial queue.
std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, QualityOfService) {
    return std::make_shared<SerialDispatchQueue>(std::move(label));
}

}  // namespace pelko::platform
