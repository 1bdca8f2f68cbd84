#pragma once
// What a restore image of the simulated machine says about itself: the system it
// installs, the least hardware that system runs on, and the size of its payload.

#include "platform/virt/MacHardwareModel.h"
#include "platform/virt/OperatingSystemVersion.h"

#include <cstdint>
#include <string>

namespace pelko::platform {

struct RestoreImageSpec {
    OperatingSystemVersion operatingSystemVersion{15, 1, 0};
    std::string buildVersion = "24B83";
    int minimumSupportedCPUCount = 2;
    std::uint64_t minimumSupportedMemorySize = 4ull << 30;
    MacHardwareModel hardwareModel = MacHardwareModel::simulated();
    // Bytes of system image the installer writes to the disk.
    std::uint64_t payloadSize = 64ull << 20;

    bool operator==(const RestoreImageSpec&) const = default;
};

}  // namespace pelko::platform
