// Fan-out of the event stream to its readers.
#include "peers/guest/EventHub.h"

#include "platform/files/DescriptorIO.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelko::guest {

using platform::DescriptorIO;

void EventHub::Subscriber::push(const nlohmann::json& event) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    if (m_lines.size() >= maxQueuedLines) {
        m_closed = true;
    } else {
        m_lines.push_back(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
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
    for (;;) {
        std::deque<std::string> lines;
        {
            std::unique_lock lock(subscriber->m_mutex);
            subscriber->m_changed.wait_for(lock, std::chrono::milliseconds(250), [&] {
                return subscriber->m_closed || !subscriber->m_lines.empty();
            });
            if (subscriber->m_closed)
                break;
            lines.swap(subscriber->m_lines);
        }
        while (m_frozen)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int error = 0;
        for (const auto& line : lines)
            if ((error = DescriptorIO::writeAll(fd, line)) != 0)
                break;
        if (error != 0)
            break;
        // The reader never writes: readable means it hung up.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0)
            break;
    }
    remove(subscriber);
}

}  // namespace pelko::guest
