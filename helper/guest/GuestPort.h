#pragma once
// A TCP port listening in the guest, as the event stream last reported it.

#include <cstdint>
#include <string>

namespace pelko::helper {

struct GuestPort {
    std::int64_t port = 0;
    // Empty when the guest named no process.
    std::string process;

    bool operator==(const GuestPort&) const = default;
};

}  // namespace pelko::helper
