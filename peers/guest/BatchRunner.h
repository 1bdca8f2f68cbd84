#pragma once
// Carries out a batch of user-interface steps in order, stopping at the first that fails, and
// reports each step with the screen's elements and, when asked, a picture of the end state.

#include "kit/protocol/BatchRequest.h"
#include "kit/protocol/BatchResponse.h"

namespace pelko::guest {

class Guest;

class BatchRunner {
public:
    static constexpr std::int64_t maxWaitMs = 60'000;
    static constexpr std::int64_t defaultWaitForMs = 5'000;

    explicit BatchRunner(Guest& guest) : m_guest(guest) {}

    kit::BatchResponse run(const kit::BatchRequest& request);

private:
    // Throws GuestError when the step fails; returns the step's heuristic, if any.
    std::optional<std::string> runStep(const kit::BatchAction& step, std::optional<std::string>& screenshot);

    Guest& m_guest;
};

}  // namespace pelko::guest
