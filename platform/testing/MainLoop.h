#pragma once
// Test helper: services the main queue until a condition holds or time runs out.

#include <chrono>
#include <functional>

namespace pelko::testing {

// Returns whether the condition became true within the timeout.
bool runMainLoopUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pelko::testing
