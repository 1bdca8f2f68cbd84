// The loop wakes for ready descriptors, for posted work (an eventfd) and at the next ticker's time.
#include "platform/dispatch/EventLoop.h"

#include "platform/dispatch/DispatchLog.h"
#include "platform/text/TerminalText.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>

namespace pelko::platform {
namespace {
constexpr int maxEventsPerWait = 256;

thread_local EventLoop* currentLoop = nullptr;

// One failing handler ends its own work, never the loop and everything else it carries.
template <typename F>
void guarded(const std::string& name, F&& work) {
    try {
        work();
    } catch (const std::exception& error) {
        qCWarning(dispatchLog, "event loop %s: a handler threw: %s", terminalSafeText(name).c_str(),
                  terminalSafeText(error.what()).c_str());
    }
}
}  // namespace

EventLoop::EventLoop(std::string name) : m_name(std::move(name)) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    if (m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        // Saved first, since the close calls below may overwrite errno.
        const int error = errno;
        if (m_wake >= 0)
            ::close(m_wake);
        ::close(m_epoll);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    m_thread = std::thread([this] { loop(); });
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lock(m_postedLock);
        // Set before the write, so the woken loop finds it. The loop tests it after a batch's
        // handlers and before posted tasks, so tasks still queued then are dropped unrun.
        m_ending = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    m_handlers.clear();
    ::close(m_wake);
    ::close(m_epoll);
}

bool EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    m_handlers[fd] = std::make_shared<Handler>(std::move(handler));
    return true;
}

bool EventLoop::modify(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_handlers.erase(fd);
}

void EventLoop::every(std::chrono::milliseconds period, std::function<void()> tick) {
    m_tickers.push_back({period, std::chrono::steady_clock::now() + period, std::move(tick)});
}

EventLoop::TimerId EventLoop::after(std::chrono::steady_clock::time_point when, std::function<void()> task) {
    // The running number gives timers for the same moment keys of their own, and they run in the
    // order they were made.
    const TimerId timer{when, ++m_timersMade};
    m_timers.emplace(timer, std::move(task));
    return timer;
}

EventLoop* EventLoop::current() {
    return currentLoop;
}

void EventLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_postedLock);
        m_posted.push_back(std::move(task));
    }
    // Written after the push, so a wake finds the task. Writes add up in the eventfd: three posts
    // before the loop reads may cost one wake, and runPosted then takes all three.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
}

// The promise is fulfilled on both paths, so a throwing task still lets the caller go on; the
// exception stays on the loop's thread and the caller is not told. On the loop's own thread the
// wait would never end, as the task could not start.
void EventLoop::run(std::function<void()> task) {
    std::promise<void> done;
    post([&] {
        try {
            task();
        } catch (...) {
            done.set_value();
            throw;
        }
        done.set_value();
    });
    done.get_future().wait();
}

int EventLoop::waitTimeout() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!m_tickers.empty())
        next = std::min_element(m_tickers.begin(), m_tickers.end(), [](const auto& a, const auto& b) {
                   return a.next < b.next;
               })->next;
    if (!m_timers.empty() && (!next || m_timers.begin()->first.first < *next))
        next = m_timers.begin()->first.first;
    if (!next)
        return -1;
    // Rounded up: with 0.4 ms left, 0 would make the loop spin until the time came, while 1 sleeps
    // past it. An overdue time gives 0, and one five minutes off gives 60000, after which the wait
    // is worked out afresh.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
}

void EventLoop::loop() {
    currentLoop = this;
    // Named for top -H and /proc: the kernel keeps at most 15 characters.
    ::pthread_setname_np(::pthread_self(), m_name.substr(0, 15).c_str());
    epoll_event events[maxEventsPerWait];
    for (;;) {
        const int timeout = waitTimeout();
        const int count = ::epoll_wait(m_epoll, events, maxEventsPerWait, timeout);
        // A failed wait, such as one a signal interrupts, gives -1, which skips the batch and
        // still runs the work below.
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_wake) {
                std::uint64_t value = 0;
                // Sets the counter back to 0; left unread, it would make the next epoll_wait
                // return at once.
                [[maybe_unused]] const auto read = ::read(m_wake, &value, sizeof value);
                continue;
            }
            // A handler may unwatch itself, or a descriptor later in this batch.
            const auto found = m_handlers.find(fd);
            if (found == m_handlers.end())
                continue;
            // This copy of the pointer keeps the handler alive while it runs, even if it unwatches
            // its own descriptor.
            const auto handler = found->second;
            guarded(m_name, [&] { (*handler)(events[i].events); });
        }
        {
            std::lock_guard lock(m_postedLock);
            if (m_ending)
                return;
        }
        runPosted();
        runTickers();
        runTimers();
    }
}

void EventLoop::runPosted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_postedLock);
        // Taken out in one go, so tasks run unlocked and may post more; those wait for the next
        // round, which their write to the eventfd starts promptly.
        tasks.swap(m_posted);
    }
    for (auto& task : tasks)
        guarded(m_name, task);
}

void EventLoop::runTickers() {
    const auto now = std::chrono::steady_clock::now();
    // Indexed, and the tick copied before its call, because a tick may add tickers through every()
    // and so move the vector's storage.
    for (std::size_t i = 0; i < m_tickers.size(); ++i) {
        if (m_tickers[i].next > now)
            continue;
        // Counted from now, so missed periods are not made up: a 100 ms ticker that is 350 ms late
        // runs once, then again 100 ms from now.
        m_tickers[i].next = now + m_tickers[i].period;
        const auto tick = m_tickers[i].tick;
        guarded(m_name, tick);
    }
}

void EventLoop::runTimers() {
    // Read once, so a timer that a task sets for a later time waits for another round.
    const auto now = std::chrono::steady_clock::now();
    // A timer's task may add or cancel timers, so each is taken out before it runs.
    while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
        auto task = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
        guarded(m_name, task);
    }
}

}  // namespace pelko::platform
