// The choice reads each loop's count without a lock: two callers at once may pick the same loop,
// which only makes the spread a little less even.
#include "platform/dispatch/EventLoopPool.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace pelko::platform {

std::size_t EventLoopPool::defaultSize() {
    // hardware_concurrency may return 0 when the number is unknown, which becomes 1 here; 16 cores
    // give 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, maxDefaultSize);
}

EventLoopPool::Share::Share(Share&& other) noexcept
    : m_loop(std::exchange(other.m_loop, nullptr)), m_load(std::exchange(other.m_load, nullptr)) {}

EventLoopPool::Share& EventLoopPool::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The claim held so far is given back first, or its loop would go on counting it.
        release();
        m_loop = std::exchange(other.m_loop, nullptr);
        m_load = std::exchange(other.m_load, nullptr);
    }
    return *this;
}

void EventLoopPool::Share::release() {
    if (m_load)
        m_load->fetch_sub(1, std::memory_order_relaxed);
    // Cleared so that a second release, or the destructor after one, subtracts nothing.
    m_load = nullptr;
    m_loop = nullptr;
}

// The vector gets its full size here and never grows, so the pointers to load that shares keep
// stay valid.
EventLoopPool::EventLoopPool(const std::string& name, std::size_t size)
    : m_loops(std::max<std::size_t>(size, 1)) {
    for (std::size_t i = 0; i < m_loops.size(); ++i)
        m_loops[i].loop = std::make_unique<EventLoop>(name + " " + std::to_string(i + 1));
}

EventLoopPool::Share EventLoopPool::assign() {
    Member* fewest = &m_loops.front();
    Member* current = nullptr;
    for (auto& member : m_loops) {
        if (member.load.load(std::memory_order_relaxed) < fewest->load.load(std::memory_order_relaxed))
            fewest = &member;
        if (member.loop->isCurrent())
            current = &member;
    }
    // On the first loop, loads of 1, 0, 0 keep the work there, as 1 <= 0 + 1; loads of 2, 0, 0
    // send it to the second, the earliest of the equal fewest.
    Member& chosen = current && current->load.load(std::memory_order_relaxed) <=
                                    fewest->load.load(std::memory_order_relaxed) + 1
                         ? *current
                         : *fewest;
    chosen.load.fetch_add(1, std::memory_order_relaxed);
    return Share(*chosen.loop, chosen.load);
}

}  // namespace pelko::platform
