#pragma once
// One thread that waits in epoll(7) for many descriptors at once, so that connections which mostly
// wait cost a registration each rather than a thread each. Handlers run on the loop's thread and
// must never block; other threads hand it work with post().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pelko::platform {

class EventLoop {
public:
    // Called with the epoll events that are ready (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR…).
    using Handler = std::function<void(std::uint32_t events)>;

    // Starts the thread. Throws std::system_error when no epoll instance or thread can be had.
    explicit EventLoop(std::string name);
    // Ends the thread; handlers still registered are dropped without being called.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Loop thread only. A descriptor is watched by one handler at a time; unwatch it before closing
    // it. watch returns false (errno set) when the kernel refuses the registration.
    bool watch(int fd, std::uint32_t events, Handler handler);
    bool modify(int fd, std::uint32_t events);
    void unwatch(int fd);
    // Loop thread only: runs `tick` about once per period for as long as the loop lives.
    void every(std::chrono::milliseconds period, std::function<void()> tick);
    // Loop thread only: runs `task` once, at `when` or soon after, unless cancelled before.
    using TimerId = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
    TimerId after(std::chrono::steady_clock::time_point when, std::function<void()> task);
    // A timer that has run or was cancelled already is no error.
    void cancel(const TimerId& timer) { m_timers.erase(timer); }

    // Any thread: runs the task on the loop's thread soon, in the order posted.
    void post(std::function<void()> task);
    // Any thread but the loop's: runs the task there and returns once it has run.
    void run(std::function<void()> task);
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // The loop whose thread calls, nullptr on any other thread.
    static EventLoop* current();

private:
    struct Ticker {
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point next;
        std::function<void()> tick;
    };

    void loop();
    void runPosted();
    void runTickers();
    void runTimers();
    int waitTimeout() const;

    const std::string m_name;
    int m_epoll = -1;
    int m_wake = -1;  // an eventfd: posted work or the end
    std::mutex m_postedLock;
    std::vector<std::function<void()>> m_posted;
    bool m_ending = false;
    std::unordered_map<int, std::shared_ptr<Handler>> m_handlers;
    std::vector<Ticker> m_tickers;
    std::map<TimerId, std::function<void()>> m_timers;
    std::uint64_t m_timersMade = 0;
    std::thread m_thread;
};

}  // namespace pelko::platform
