/*
 * A count under a mutex: signal raises it and wakes one waiter, while wait blocks until it is
 * above zero and takes one, so early signals are kept.
 */
#include "platform/dispatch/DispatchSemaphore.h"

namespace pelko::platform {

void DispatchSemaphore::signal() {
    {
        std::lock_guard lock(m_mutex);
        ++m_value;
    }
    m_signalled.notify_one();
}

bool DispatchSemaphore::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock lock(m_mutex);
    auto available = [this] { return m_value > 0; };
    if (!timeout)
        m_signalled.wait(lock, available);
    else if (!m_signalled.wait_for(lock, *timeout, available))
        return false;
    --m_value;
    return true;
}

}  // namespace pelko::platform
