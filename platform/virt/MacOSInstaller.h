#pragma once
// Installs the system of a restore image onto a machine's boot disk: the image's
// payload is copied to the start of the first writable disk image, with progress
// counted in bytes. The disk stays locked to the installer (DiskImageLock) from
// start to end, so no machine or second installer can use it meanwhile.

#include "platform/dispatch/Result.h"
#include "platform/virt/Progress.h"
#include "platform/virt/VirtualMachine.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace pelko::platform {

class MacOSInstaller {
public:
    MacOSInstaller(std::shared_ptr<VirtualMachine> virtualMachine, std::filesystem::path restoreImageURL);

    const std::shared_ptr<VirtualMachine>& virtualMachine() const { return m_virtualMachine; }
    const std::filesystem::path& restoreImageURL() const { return m_restoreImageURL; }
    // One unit until the payload's size is known, then its bytes. Cancelling it
    // stops the installation at the next chunk.
    const std::shared_ptr<Progress>& progress() const { return m_progress; }

    // Installs on a background thread; the completion runs once, on the machine's
    // queue, after the disk is unlocked. Fails with VirtError: the disk in use, a
    // restore image that does not load or does not fit the machine, a disk too
    // small for the payload, a read or write error, or cancellation. An installer
    // installs once; a second call fails.
    void install(Completion<void> completion);

private:
    std::shared_ptr<VirtualMachine> m_virtualMachine;
    std::filesystem::path m_restoreImageURL;
    std::shared_ptr<Progress> m_progress;
    std::atomic<bool> m_started{false};
};

}  // namespace pelko::platform
