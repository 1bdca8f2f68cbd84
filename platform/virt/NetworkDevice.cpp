// The live attachment of a network card.
#include "platform/virt/NetworkDevice.h"

namespace pelko::platform {

// Guards the current attachment with a mutex; a reader gets its own shared reference, which stays
// valid after a swap.
NetworkDevice::NetworkDevice(std::shared_ptr<NetworkDeviceAttachment> attachment,
                             std::function<void()> onAttachmentChanged)
    : m_attachment(std::move(attachment)), m_onAttachmentChanged(std::move(onAttachmentChanged)) {}

std::shared_ptr<NetworkDeviceAttachment> NetworkDevice::attachment() const {
    std::lock_guard lock(m_mutex);
    return m_attachment;
}

void NetworkDevice::setAttachment(std::shared_ptr<NetworkDeviceAttachment> attachment) {
    {
        std::lock_guard lock(m_mutex);
        m_attachment = std::move(attachment);
    }
    // Runs with the lock released, since a callback that reads attachment() would otherwise
    // deadlock on m_mutex.
    if (m_onAttachmentChanged)
        m_onAttachmentChanged();
}

}  // namespace pelko::platform
