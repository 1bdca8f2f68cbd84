#pragma once
// The directory-sharing devices of a machine. A virtio file-system device shows its share to the
// guest under its tag; giving a running machine's device a new share replaces what the guest sees.

#include "platform/virt/DirectoryShare.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelko::platform {

class DirectorySharingDevice {
public:
    virtual ~DirectorySharingDevice() = default;
};

class VirtioFileSystemDevice : public DirectorySharingDevice {
public:
    // onShareChanged runs inside setShare, after the new share is in place.
    VirtioFileSystemDevice(std::string tag, std::shared_ptr<DirectoryShare> share,
                           std::function<void()> onShareChanged);

    const std::string& tag() const { return m_tag; }
    std::shared_ptr<DirectoryShare> share() const;
    // Use on the machine's queue. A running guest sees the new folders at once; a paused one when
    // it resumes; a stopped machine shows them when it starts.
    void setShare(std::shared_ptr<DirectoryShare> share);

private:
    const std::string m_tag;
    mutable std::mutex m_mutex;
    std::shared_ptr<DirectoryShare> m_share;
    std::function<void()> m_onShareChanged;
};

}  // namespace pelko::platform
