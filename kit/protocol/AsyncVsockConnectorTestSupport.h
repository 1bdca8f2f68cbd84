#pragma once
// A virtio socket device for tests: every connection is one end of a socketpair, answered after a
// chosen delay, failed, or held until the test releases it; the far ends show what was closed.

#include "platform/virt/VirtioSocketDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pelko::kit::testing {

class FakeVirtioSocketDevice : public platform::VirtioSocketDevice {
public:
    enum class Answer { connection, refusal, hold };

    ~FakeVirtioSocketDevice() override;

    // Applies to later connects.
    void setAnswer(Answer answer, std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));

    void connect(std::uint32_t toPort,
                 platform::Completion<platform::VirtioSocketConnection> completion) override;

    // Answers every held connect with a connection, on a global queue.
    void releaseHeld();
    // Waits until every connect has been answered (held ones must be released first).
    void waitUntilAnswered();

    std::vector<std::uint32_t> requestedPorts() const;
    std::size_t connectionsMade() const;
    // Whether the near end of a connection was closed by whoever held it.
    bool isClosed(std::size_t connection) const;

private:
    void answer(platform::Completion<platform::VirtioSocketConnection> completion, Answer answer);

    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    Answer m_answer = Answer::connection;
    std::chrono::nanoseconds m_delay{0};
    std::vector<std::uint32_t> m_requestedPorts;
    std::vector<platform::Completion<platform::VirtioSocketConnection>> m_held;
    std::size_t m_unanswered = 0;
    std::vector<int> m_farEnds;
};

}  // namespace pelko::kit::testing
