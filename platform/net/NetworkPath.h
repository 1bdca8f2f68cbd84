#pragma once
// What the host's network path looks like to a monitor: whether traffic can flow over it.

namespace pelko::platform {

struct NetworkPath {
    enum class Status {
        // The link is up and running.
        satisfied,
        // The link is down, absent or not operational.
        unsatisfied,
        // The link waits for something outside the host (a dormant interface, such as one
        // waiting for its authentication) before traffic can flow.
        requiresConnection,
    };

    Status status = Status::unsatisfied;

    bool operator==(const NetworkPath&) const = default;
};

}  // namespace pelko::platform
