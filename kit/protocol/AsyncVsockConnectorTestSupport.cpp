// Socketpair-backed fake of the machine's socket device.
#include "kit/protocol/AsyncVsockConnectorTestSupport.h"

#include "platform/dispatch/DispatchQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace pelko::kit::testing {

using platform::Result;
using platform::VirtioSocketConnection;

// Closes the far ends only; each near end belongs to the connection that was handed out. Queued
// answers use `this`, so wait for them before the device is destroyed.
FakeVirtioSocketDevice::~FakeVirtioSocketDevice() {
    for (const int fd : m_farEnds)
        ::close(fd);
}

void FakeVirtioSocketDevice::setAnswer(Answer answer, std::chrono::nanoseconds delay) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
    m_delay = delay;
}

// Counts the connect as unanswered before choosing what to do, so a held one blocks
// waitUntilAnswered() until it is released.
void FakeVirtioSocketDevice::connect(std::uint32_t toPort,
                                     platform::Completion<VirtioSocketConnection> completion) {
    Answer answer;
    std::chrono::nanoseconds delay;
    {
        std::lock_guard lock(m_mutex);
        m_requestedPorts.push_back(toPort);
        ++m_unanswered;
        // Copied under the lock, so a later setAnswer() does not change this connect.
        answer = m_answer;
        delay = m_delay;
        if (answer == Answer::hold) {
            m_held.push_back(std::move(completion));
            return;
        }
    }
    // Even a zero delay goes through the queue, so the completion runs without m_mutex held.
    platform::DispatchQueue::global().asyncAfter(
        delay, [this, completion = std::move(completion), answer] { this->answer(completion, answer); });
}

void FakeVirtioSocketDevice::releaseHeld() {
    std::vector<platform::Completion<VirtioSocketConnection>> held;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the list under the lock, so a second release cannot answer the same
        // connect again.
        held.swap(m_held);
    }
    for (auto& completion : held) {
        platform::DispatchQueue::global().async(
            [this, completion = std::move(completion)] { answer(completion, Answer::connection); });
    }
}

void FakeVirtioSocketDevice::waitUntilAnswered() {
    std::unique_lock lock(m_mutex);
    m_answered.wait(lock, [this] { return m_unanswered == 0; });
}

std::vector<std::uint32_t> FakeVirtioSocketDevice::requestedPorts() const {
    std::lock_guard lock(m_mutex);
    return m_requestedPorts;
}

std::size_t FakeVirtioSocketDevice::connectionsMade() const {
    std::lock_guard lock(m_mutex);
    return m_farEnds.size();
}

bool FakeVirtioSocketDevice::isClosed(std::size_t connection) const {
    std::lock_guard lock(m_mutex);
    char byte = 0;
    // recv gives 0 once the near end is closed. An open, silent connection gives -1, and
    // MSG_DONTWAIT stops it from blocking with the lock held. An unknown index throws from at().
    return ::recv(m_farEnds.at(connection), &byte, 1, MSG_DONTWAIT) == 0;
}

void FakeVirtioSocketDevice::answer(platform::Completion<VirtioSocketConnection> completion, Answer answer) {
    if (answer == Answer::refusal) {
        completion(Result<VirtioSocketConnection>::failure(std::system_error(
            ECONNREFUSED, std::generic_category(), "Connection refused by the guest port")));
    } else {
        std::array<int, 2> fds{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
        {
            // Recorded before the completion runs, so the connection can already be inspected when
            // it is delivered.
            std::lock_guard lock(m_mutex);
            m_farEnds.push_back(fds[1]);
        }
        completion(Result<VirtioSocketConnection>::success(VirtioSocketConnection(fds[0])));
    }
    // Lowered only after the completion has returned. Notifying under the lock keeps a waiter from
    // destroying the device before this call is done with it.
    std::lock_guard lock(m_mutex);
    --m_unanswered;
    m_answered.notify_all();
}

}  // namespace pelko::kit::testing
