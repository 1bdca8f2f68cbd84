#pragma once
// A picture of the guest's screen as the guest sends it: PNG data and the guest's number for it.

#include <memory>
#include <string>

namespace pelko::platform {

// Which picture a reader already has. The guest's numbers compare only within one run of the
// guest, which `run` identifies.
struct GuestScreenVersion {
    std::weak_ptr<const void> run;
    long long number = 0;
};

struct GuestScreenFrame {
    GuestScreenVersion version;
    // False when the screen still shows the picture the reader has: then there is no data.
    bool changed = true;
    std::string png;
};

}  // namespace pelko::platform
