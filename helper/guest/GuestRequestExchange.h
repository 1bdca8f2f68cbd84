#pragma once
// One request of the agent's road carried by an event loop: written, half-closed and its reply read
// to the end as the connection becomes ready, so that waiting for the guest costs a registration on
// the loop rather than a thread.

#include "platform/dispatch/EventLoop.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/VirtioSocketConnection.h"

#include <chrono>
#include <string>

namespace pelko::helper {

class GuestRequestExchange {
public:
    GuestRequestExchange() = delete;

    // Any thread. Writes the request's head and then its body in slices of at most 65,536 bytes (at
    // most 1 MiB per wake of the loop, so that a large body never holds up the loop's other work),
    // half-closes and reads until the guest closes; `completion` runs once, on the loop's thread, with every
    // byte of the reply, and the connection is closed as soon as it returns. Fails with connectionFailed
    // ("Write failed: errno N", "Read failed: errno N") or, once the deadline has passed, with timeout.
    static void start(platform::EventLoop& loop, platform::VirtioSocketConnection connection,
                      std::string head, std::string body, std::chrono::steady_clock::time_point deadline,
                      platform::Completion<std::string> completion);
};

}  // namespace pelko::helper
