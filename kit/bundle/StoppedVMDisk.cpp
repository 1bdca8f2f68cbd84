// The commit is the start's own (GuestDiskStore::checkOut over a working copy it keeps): the
// modes a commit cut short left widened are put back, and what the disk cannot take stays in the
// working copy, named in the record beside the disk.
#include "kit/bundle/StoppedVMDisk.h"

#include "kit/bundle/VMError.h"
#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/virt/GuestWarden.h"
#include "platform/virt/VirtError.h"

#include <sys/stat.h>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

bool isRegularFile(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

StoppedVMDisk::StoppedVMDisk(const VMFileLayout& layout, const std::string& inUse)
    : m_disk(layout.diskURL()) {
    if (!isRegularFile(m_disk))
        return;
    try {
        // A machine that has just ended may still hold the disk while its warden ends the guest's
        // programs: waited for, as a start waits.
        m_lock = std::make_unique<platform::DiskImageLock>(
            m_disk, platform::GuestWarden::endTime + std::chrono::seconds(1));
    } catch (const platform::VirtError& error) {
        if (error.code() == platform::VirtError::Code::diskImageInUse)
            throw VMError(inUse);
        throw;
    }
    // Reached only as a folder of the bundle's own: a link in its place is no working copy (the
    // next start removes it), and is never followed.
    const fs::path working = platform::GuestDiskStore::workingFolder(m_disk);
    const auto bundle = platform::OpenFolder::open(working.parent_path());
    auto folder = bundle ? bundle->openFolder(working.filename().string()) : std::nullopt;
    if (!folder)
        return;
    platform::GuestDiskStore store(m_disk);
    if (store.keepsWorkingCopy(*folder))
        store.checkOut(*folder);
}

std::optional<std::string> StoppedVMDisk::leftOut() const {
    if (!m_lock)
        return std::nullopt;
    return platform::guestDiskUnstoredSentence(m_disk);
}

}  // namespace pelko::kit
