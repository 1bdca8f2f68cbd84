#pragma once
// The event stream's fan-out: each connected reader gets its own queue of newline-delimited JSON
// lines and its own writer, so one stalled reader never holds up the guest or the others.

#include "platform/files/UniqueFd.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelko::guest {

class EventHub {
public:
    // A reader that falls this many lines behind is dropped; it reconnects and gets a fresh snapshot.
    static constexpr std::size_t maxQueuedLines = 4096;

    class Subscriber {
    public:
        explicit Subscriber(const std::atomic<bool>& frozen) : m_frozen(frozen) {}
        // Sends the line at once when the reader has room and nothing waits before it (no thread
        // to wake on the way), else queues it for the writer.
        void push(const nlohmann::json& event);

    private:
        friend class EventHub;
        const std::atomic<bool>& m_frozen;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::deque<std::string> m_lines;
        bool m_closed = false;
        // The reader's connection while the writer serves it.
        int m_fd = -1;
        // The writer is writing lines it took from the queue.
        bool m_writing = false;
    };

    std::shared_ptr<Subscriber> makeSubscriber() const { return std::make_shared<Subscriber>(m_frozen); }
    // From now on the subscriber receives what is published. Callers add it under the same lock
    // under which they publish, after pushing their snapshot, so no change is lost or reordered.
    void add(const std::shared_ptr<Subscriber>& subscriber);
    void publish(const nlohmann::json& event);
    // Writes the subscriber's lines to the connection until either side ends it; then forgets it.
    void serve(const std::shared_ptr<Subscriber>& subscriber, int fd);
    // Ends every stream (the agent was switched off).
    void closeAll();
    // A hung guest sends nothing more, but keeps its streams open.
    void freeze() { m_frozen = true; }

private:
    void remove(const std::shared_ptr<Subscriber>& subscriber);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscriber>> m_subscribers;
    std::atomic<bool> m_frozen{false};
};

}  // namespace pelko::guest
