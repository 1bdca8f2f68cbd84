#pragma once
// The disk of a stopped VM while a copy of the VM is made (a snapshot, a clone) or another disk
// takes its place (a revert): held from machines as a running one holds it, and first brought up
// to the guest's newest state. A start keeps the working copy beside the disk, so what the guest
// wrote before a crash may live only there: a copy of the disk alone would hold less than the VM
// itself starts with.

#include "kit/bundle/VMFileLayout.h"
#include "platform/virt/DiskImageLock.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelko::kit {

class StoppedVMDisk {
public:
    // Holds the disk, then commits the working copy when a start would keep it. VMError `inUse`
    // when a machine holds the disk (one started after the VM's lock was looked at); the store's
    // VirtError when the disk cannot be read. A disk that is missing or no regular file of the
    // bundle is neither held nor committed: what is to be done with it fails on it as before.
    StoppedVMDisk(const VMFileLayout& layout, const std::string& inUse);

    // What the disk does not hold of the working copy, in the sentence a stop gives; none when it
    // holds everything.
    std::optional<std::string> leftOut() const;

private:
    std::filesystem::path m_disk;
    std::unique_ptr<platform::DiskImageLock> m_lock;
};

}  // namespace pelko::kit
