#pragma once
// Test helper: a loopback TCP port that nothing listens on now, for a test that hands it to
// another process to bind.

#include <cstdint>

namespace pelko::testing {

// Picked at random below the kernel's ephemeral range, where outgoing connections and other
// binds to port 0 never land, so that tests running side by side seldom want the same port in
// the moment between this check and the real bind.
std::uint16_t freeLoopbackPort();

}  // namespace pelko::testing
