#pragma once
// A few event loops that share the connections of one service, so that busy connections use
// several cores while a connection still costs a registration and never a thread. Each piece of
// work is given to the loop carrying the fewest and stays there to its end.

#include "platform/dispatch/EventLoop.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pelko::platform {

class EventLoopPool {
public:
    // One loop per core, up to this many: past it the loops only contend for the same cores as
    // the programs at either end of the connections.
    static constexpr std::size_t maxDefaultSize = 4;
    static std::size_t defaultSize();

    // A loop's claim on one piece of work: it counts against the loop until it is let go of.
    // Keep the pool alive longer than its shares.
    class Share {
    public:
        Share() = default;
        ~Share() { release(); }
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        explicit operator bool() const { return m_loop != nullptr; }
        EventLoop& loop() const { return *m_loop; }
        void release();

    private:
        friend class EventLoopPool;
        Share(EventLoop& loop, std::atomic<long>& load) : m_loop(&loop), m_load(&load) {}

        EventLoop* m_loop = nullptr;
        std::atomic<long>* m_load = nullptr;
    };

    // Starts `size` loops (at least one), named "<name> <n>". Throws std::system_error.
    EventLoopPool(const std::string& name, std::size_t size = defaultSize());
    EventLoopPool(const EventLoopPool&) = delete;
    EventLoopPool& operator=(const EventLoopPool&) = delete;

    std::size_t size() const { return m_loops.size(); }
    // The first loop, where a service keeps what is not a connection (its listening sockets).
    EventLoop& front() { return *m_loops.front().loop; }
    EventLoop& at(std::size_t index) { return *m_loops.at(index).loop; }
    // Any thread: the loop carrying the fewest shares. Called on one of the pool's loops, that
    // loop itself while it carries at most one more than the fewest: work arriving one piece at a
    // time, its predecessor still finishing, does not cross threads, and a burst still spreads.
    Share assign();
    // Shares held on the loop at `index`.
    long load(std::size_t index) const { return m_loops.at(index).load; }

private:
    struct Member {
        std::unique_ptr<EventLoop> loop;
        std::atomic<long> load{0};
    };
    std::vector<Member> m_loops;
};

}  // namespace pelko::platform
