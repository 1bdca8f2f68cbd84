#pragma once
// How a macOS machine boots: normally, or into its recovery system.

namespace pelko::platform {

struct MacOSVirtualMachineStartOptions {
    bool startUpFromMacOSRecovery = false;

    bool operator==(const MacOSVirtualMachineStartOptions&) const = default;
};

}  // namespace pelko::platform
