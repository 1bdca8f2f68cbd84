/*
 * Connects a forward to the platform's socket relay and turns the relay's outcome into the
 * exception pointer that the forward's completion expects.
 */
#include "helper/services/ForwardRelay.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "platform/dispatch/EventLoopPool.h"
#include "platform/net/SocketRelay.h"

namespace pelko::helper {

platform::EventLoopPool& ForwardRelay::loops() {
    // Made once even when first calls coincide, and never deleted, so its threads do not lose the
    // pool while the process exits.
    static auto* const pool = new platform::EventLoopPool("PortForward");
    return *pool;
}

void ForwardRelay::start(platform::EventLoop& loop, platform::UniqueFd first, platform::UniqueFd second,
                         std::string toFirst, Completion completion) {
    platform::SocketRelay::start(
        loop, std::move(first), std::move(second),
        [completion = std::move(completion)](std::optional<platform::SocketRelay::Failure> failure) {
            if (!completion)
                return;
            // A null pointer means that both directions ended without failure.
            if (!failure)
                return completion(nullptr);
            completion(std::make_exception_ptr(
                AsyncVSockIOError::syscall(std::move(failure->operation), failure->errorNumber)));
        },
        std::move(toFirst));
}

}  // namespace pelko::helper
