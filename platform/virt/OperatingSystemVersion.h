#pragma once
// A macOS version as major, minor and patch numbers (15.1.0).

namespace pelko::platform {

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    bool operator==(const OperatingSystemVersion&) const = default;
};

}  // namespace pelko::platform
