// Fan-out of the event stream to its readers.
#include "peers/guest/EventHub.h"

#include "platform/files/DescriptorIO.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelko::guest {

using platform::DescriptorIO;

void EventHub::Subscriber::push(const nlohmann::json& event) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    // Invalid UTF-8 becomes U+FFFD instead of throwing. Without indentation the dump holds no raw
    // line break, so the newline marks the event's end.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (m_fd >= 0 && !m_writing && m_lines.empty() && !m_frozen) {
        // Never blocks, because the publisher holds the hub's lock here. If 40 of 100 bytes go
        // out, the other 60 are queued, and later lines line up behind them.
        const ssize_t sent = ::send(m_fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(line.size()))
            return;
        // The rest, or the whole line after an error, goes the writer's way, which sees the error.
        if (sent > 0)
            line.erase(0, static_cast<std::size_t>(sent));
    }
    if (m_lines.size() >= maxQueuedLines)
        m_closed = true;
    else
        m_lines.push_back(std::move(line));
    m_changed.notify_all();
}

void EventHub::add(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(m_mutex);
    m_subscribers.push_back(subscriber);
}

void EventHub::publish(const nlohmann::json& event) {
    std::lock_guard lock(m_mutex);
    for (const auto& subscriber : m_subscribers)
        subscriber->push(event);
}

void EventHub::remove(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(m_mutex);
    std::erase(m_subscribers, subscriber);
}

void EventHub::closeAll() {
    std::lock_guard lock(m_mutex);
    for (const auto& subscriber : m_subscribers) {
        std::lock_guard inner(subscriber->m_mutex);
        subscriber->m_closed = true;
        subscriber->m_changed.notify_all();
    }
}

void EventHub::serve(const std::shared_ptr<Subscriber>& subscriber, int fd) {
    std::unique_lock lock(subscriber->m_mutex);
    subscriber->m_fd = fd;
    for (;;) {
        // The timeout lets an idle stream reach the poll below, so a hang-up is noticed without
        // any event.
        subscriber->m_changed.wait_for(lock, std::chrono::milliseconds(250),
                                       [&] { return subscriber->m_closed || !subscriber->m_lines.empty(); });
        if (subscriber->m_closed)
            break;
        std::deque<std::string> lines;
        lines.swap(subscriber->m_lines);
        // The swap left the queue empty although these lines are still unsent; the flag keeps push
        // from sending a newer line ahead of them.
        subscriber->m_writing = true;
        lock.unlock();
        // Nothing in the hub clears the flag, so a frozen writer stays here, holding no lock, with
        // its connection open.
        while (m_frozen)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int error = 0;
        for (const auto& line : lines)
            if ((error = DescriptorIO::writeAll(fd, line)) != 0)
                break;
        lock.lock();
        subscriber->m_writing = false;
        if (error != 0)
            break;
        // The reader never writes: readable means it hung up.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0)
            break;
    }
    // Cleared under the lock, so no later push sends to a descriptor the caller may have closed.
    subscriber->m_fd = -1;
    // publish takes the hub's lock and then the subscriber's; calling remove with this one held
    // would reverse that order and could deadlock.
    lock.unlock();
    remove(subscriber);
}

}  // namespace pelko::guest
