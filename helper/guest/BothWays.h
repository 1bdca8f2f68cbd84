#pragma once
// The shape every two-way copy between connections shares: one direction on a global queue, the
// other on the calling thread (a connection costs one extra thread, not two), and the first
// failure ends the other direction.

#include <functional>

namespace pelko::helper {

// Runs `forward` here and `backward` on a global queue and returns once both have ended. When
// either throws, `endTheOther` is called (it must make the other direction return soon) and, after
// both have ended, the first failure is thrown again.
void runBothWays(const std::function<void()>& forward, const std::function<void()>& backward,
                 const std::function<void()>& endTheOther);

}  // namespace pelko::helper
