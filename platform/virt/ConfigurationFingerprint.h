#pragma once
// What a saved machine state is bound to: the machine's identity and hardware. A state saved by
// one configuration restores only into a configuration with the same fingerprint. Host paths,
// MAC addresses and directory shares are left out: a moved bundle or a changed folder list still
// restores, as the guest's hardware is the same.

#include "platform/virt/VirtualMachineConfiguration.h"

#include <string>

namespace pelko::platform {

// Lower-case hexadecimal SHA-256 of the configuration's identity and hardware.
std::string configurationFingerprint(const VirtualMachineConfiguration& configuration);

}  // namespace pelko::platform
