// The block device identifier's limit, which the guest's device tree imposes.
#include "platform/virt/StorageDeviceConfiguration.h"

#include "platform/virt/VirtError.h"

namespace pelko::platform {

void VirtioBlockDeviceConfiguration::setBlockDeviceIdentifier(std::string identifier) {
    if (identifier.size() > maximumBlockDeviceIdentifierLength)
        throw VirtError(VirtError::Code::invalidVirtualMachineConfiguration,
                        "The block device identifier '" + identifier + "' is longer than " +
                            std::to_string(maximumBlockDeviceIdentifierLength) + " bytes.");
    m_blockDeviceIdentifier = std::move(identifier);
}

}  // namespace pelko::platform
