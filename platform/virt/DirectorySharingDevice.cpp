// The live share of a directory-sharing device.
#include "platform/virt/DirectorySharingDevice.h"

namespace pelko::platform {

VirtioFileSystemDevice::VirtioFileSystemDevice(std::string tag, std::shared_ptr<DirectoryShare> share,
                                               std::function<void()> onShareChanged)
    : m_tag(std::move(tag)), m_share(std::move(share)), m_onShareChanged(std::move(onShareChanged)) {}

// Returns a copy of the pointer taken under the lock, so the caller's share stays alive when
// setShare replaces it meanwhile.
std::shared_ptr<DirectoryShare> VirtioFileSystemDevice::share() const {
    std::lock_guard lock(m_mutex);
    return m_share;
}

void VirtioFileSystemDevice::setShare(std::shared_ptr<DirectoryShare> share) {
    {
        std::lock_guard lock(m_mutex);
        m_share = std::move(share);
    }
    // Runs with the mutex released: a callback that calls share() would otherwise deadlock on it.
    if (m_onShareChanged)
        m_onShareChanged();
}

}  // namespace pelko::platform
