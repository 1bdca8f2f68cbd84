// The stop's wait for the agent's requests under way. A connection is shut only while its request
// holds the gate, under the gate's lock: its descriptor is still the request's, never one a later
// connection was given.
#include "peers/guest/AgentWriteGate.h"

#include <sys/socket.h>

namespace pelko::guest {

AgentWriteGate::Hold::~Hold() {
    release();
}

void AgentWriteGate::Hold::release() {
    end();
    AgentWriteGate* gate = std::exchange(m_replying, nullptr);
    if (!gate)
        return;
    std::lock_guard lock(gate->m_mutex);
    --gate->m_replying;
    gate->m_ended.notify_all();
}

AgentWriteGate::Ending AgentWriteGate::Hold::end() {
    AgentWriteGate* gate = std::exchange(m_gate, nullptr);
    if (!gate)
        return Ending::inTime;
    std::lock_guard lock(gate->m_mutex);
    const auto found = gate->m_underWay.find(m_id);
    const bool cut = found->second.cut;
    gate->m_underWay.erase(found);
    m_replying = gate;
    ++gate->m_replying;
    gate->m_ended.notify_all();
    if (gate->m_gaveUp)
        return Ending::late;
    return cut ? Ending::cut : Ending::inTime;
}

bool AgentWriteGate::Hold::isCut() const {
    if (!m_gate)
        return false;
    std::lock_guard lock(m_gate->m_mutex);
    return m_gate->m_underWay.at(m_id).cut;
}

std::optional<std::string> AgentWriteGate::replacedReply(Ending ending, bool succeeded) {
    // One the stop cut short and that failed for it says why; one done after the stop gave up on
    // it may be missing from the disk the stop leaves, so it is never told as a success.
    if (ending == Ending::cut && !succeeded)
        return "The guest shut down while the request was under way: it was not carried out whole.";
    if (ending == Ending::late && succeeded)
        return "The guest shut down while carrying out the request: its disk may lack what it did.";
    return std::nullopt;
}

std::optional<AgentWriteGate::Hold> AgentWriteGate::enter(int connection) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return std::nullopt;
    const std::uint64_t id = m_nextID++;
    m_underWay.emplace(id, UnderWay{connection});
    return Hold(*this, id);
}

void AgentWriteGate::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

bool AgentWriteGate::waitLocked(std::unique_lock<std::mutex>& lock,
                                std::chrono::steady_clock::time_point deadline) {
    return m_ended.wait_until(lock, deadline, [&] { return m_underWay.empty(); });
}

bool AgentWriteGate::waitOut(std::chrono::milliseconds grace) {
    std::unique_lock lock(m_mutex);
    m_closed = true;
    if (waitLocked(lock, std::chrono::steady_clock::now() + grace))
        return true;
    // The client still sends (or has stopped sending) what the request waits for: the body ends
    // here, and the request is refused. Its reply can still be written.
    for (auto& [id, request] : m_underWay) {
        ::shutdown(request.connection, SHUT_RD);
        request.cut = true;
    }
    if (waitLocked(lock, std::chrono::steady_clock::now() + grace))
        return true;
    m_gaveUp = true;
    return false;
}

bool AgentWriteGate::waitForReplies(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [&] { return m_underWay.empty() && m_replying == 0; });
}

}  // namespace pelko::guest
