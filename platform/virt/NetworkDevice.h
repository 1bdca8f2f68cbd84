#pragma once
// The network cards of a machine. A card's attachment can be changed or removed while the machine
// runs: without one the guest's cable is unplugged.

#include "platform/virt/NetworkDeviceConfiguration.h"

#include <functional>
#include <memory>
#include <mutex>

namespace pelko::platform {

class NetworkDevice {
public:
    // onAttachmentChanged runs inside setAttachment, after the new attachment is in place.
    NetworkDevice(std::shared_ptr<NetworkDeviceAttachment> attachment,
                  std::function<void()> onAttachmentChanged);
    virtual ~NetworkDevice() = default;

    std::shared_ptr<NetworkDeviceAttachment> attachment() const;
    // Use on the machine's queue; nullptr unplugs the card. A running guest is told at once, a
    // paused one when it resumes.
    void setAttachment(std::shared_ptr<NetworkDeviceAttachment> attachment);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<NetworkDeviceAttachment> m_attachment;
    std::function<void()> m_onAttachmentChanged;
};

class VirtioNetworkDevice : public NetworkDevice {
public:
    using NetworkDevice::NetworkDevice;
};

}  // namespace pelko::platform
