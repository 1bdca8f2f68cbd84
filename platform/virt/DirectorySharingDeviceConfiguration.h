#pragma once
// The machine's directory-sharing devices. A virtio file-system device offers one
// share to the guest under a tag; a macOS guest mounts the share of the automount
// tag by itself, without the user naming the tag.

#include "platform/virt/DirectoryShare.h"

#include <memory>
#include <string>

namespace pelko::platform {

class DirectorySharingDeviceConfiguration {
public:
    virtual ~DirectorySharingDeviceConfiguration() = default;
};

class VirtioFileSystemDeviceConfiguration : public DirectorySharingDeviceConfiguration {
public:
    static const std::string macOSGuestAutomountTag;
    static constexpr std::size_t maximumTagLength = 36;

    // Throws VirtError when the tag is empty or longer than maximumTagLength bytes.
    explicit VirtioFileSystemDeviceConfiguration(std::string tag);

    const std::string& tag() const { return m_tag; }
    const std::shared_ptr<DirectoryShare>& share() const { return m_share; }
    void setShare(std::shared_ptr<DirectoryShare> share) { m_share = std::move(share); }

private:
    std::string m_tag;
    std::shared_ptr<DirectoryShare> m_share;
};

}  // namespace pelko::platform
