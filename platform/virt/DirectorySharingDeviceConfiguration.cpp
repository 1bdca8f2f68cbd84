// The tag rule of virtio file-system devices, which the guest's mount side limits.
#include "platform/virt/DirectorySharingDeviceConfiguration.h"

#include "platform/virt/VirtError.h"

namespace pelko::platform {

const std::string VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag =
    "org.pelkovm.virtiofs.automount";

VirtioFileSystemDeviceConfiguration::VirtioFileSystemDeviceConfiguration(std::string tag)
    : m_tag(std::move(tag)) {
    if (m_tag.empty() || m_tag.size() > maximumTagLength)
        throw VirtError(VirtError::Code::invalidVirtualMachineConfiguration,
                        "The file system device tag '" + m_tag + "' must be between 1 and " +
                            std::to_string(maximumTagLength) + " bytes long.");
}

}  // namespace pelko::platform
