#pragma once
// The requests that may change the guest, the agent's and the control channel's, as its clean stop
// sees them: once the stop has begun none is taken, and the stop's last look at the disk comes
// after those under way have ended, a slow client's cut short past a bound rather than holding the
// stop for ever.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelko::guest {

class AgentWriteGate {
public:
    // What a request that comes once the stop has begun is told.
    static constexpr const char* refusal = "The guest is shutting down: it takes no more changes.";

    // How a request under way ended, which its reply tells.
    enum class Ending {
        // With no stop, or before the stop's last look: what it did is in that look.
        inTime,
        // Before the stop's last look, but the stop shut its reading side to end it.
        cut,
        // After the stop had given up waiting for it: its disk may lack what it did.
        late,
    };

    // A request under way, from its head until what it does is done; then its reply, until the
    // hold goes, which the stop waits for apart (a request it ended is still told how).
    class Hold {
    public:
        Hold(AgentWriteGate& gate, std::uint64_t id) : m_gate(&gate), m_id(id) {}
        Hold(Hold&& other) noexcept
            : m_gate(std::exchange(other.m_gate, nullptr)),
              m_replying(std::exchange(other.m_replying, nullptr)),
              m_id(other.m_id) {}
        Hold& operator=(Hold&& other) {
            release();
            m_gate = std::exchange(other.m_gate, nullptr);
            m_replying = std::exchange(other.m_replying, nullptr);
            m_id = other.m_id;
            return *this;
        }
        ~Hold();

        // Ends the hold once, and tells how; its reply is under way from here until the hold goes.
        Ending end();
        // Whether the stop has cut the request short: a request that writes on without a client to
        // wait for (a copy) stops at once, rather than outlasting the stop's wait.
        bool isCut() const;

    private:
        // Ends the hold and its reply.
        void release();

        AgentWriteGate* m_gate;
        AgentWriteGate* m_replying = nullptr;
        std::uint64_t m_id;
    };

    // A hold for a request on `connection`, which the stop may shut the reading side of; none
    // once the stop has begun.
    std::optional<Hold> enter(int connection);
    // The sentence a request's reply gives in place of its own once the stop ended it so (the reply
    // told success or not); nothing where its own reply stands.
    static std::optional<std::string> replacedReply(Ending ending, bool succeeded);

    // The stop begins: no request is taken from here on.
    void close();
    // Waits, at most `grace`, until no request is under way; then shuts the reading side of the
    // connections of those left, so that a body they wait for ends, and waits `grace` more.
    // Whether none is under way by then: those still under way after it end late.
    bool waitOut(std::chrono::milliseconds grace);
    // Waits, at most `limit`, until the replies of the requests that held the gate are written.
    bool waitForReplies(std::chrono::milliseconds limit);

private:
    struct UnderWay {
        int connection;
        bool cut = false;
    };

    // With m_mutex held: waits until none is under way or the deadline passes.
    bool waitLocked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::map<std::uint64_t, UnderWay> m_underWay;
    std::size_t m_replying = 0;
    std::uint64_t m_nextID = 0;
    bool m_closed = false;
    bool m_gaveUp = false;
};

}  // namespace pelko::guest
