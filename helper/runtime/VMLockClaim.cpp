// flock on the bundle folder itself: it exists whenever the lock file can, and needs no file of
// its own that could be left behind.
#include "helper/runtime/VMLockClaim.h"

#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::helper {

namespace {

class BundleFolderLock {
public:
    explicit BundleFolderLock(const std::filesystem::path& folder) {
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return;  // no folder: nothing to guard, and the lock's write will say why
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~BundleFolderLock() {
        if (m_fd >= 0)
            ::close(m_fd);  // releases the flock
    }
    BundleFolderLock(const BundleFolderLock&) = delete;
    BundleFolderLock& operator=(const BundleFolderLock&) = delete;

private:
    int m_fd = -1;
};

void refuseLiveOwnerLocked(const kit::VMFileLayout& layout, const std::string& vmName) {
    const auto lockURL = layout.pidFileURL();
    const auto owner = kit::readVMLockOwner(lockURL);
    if (!owner)
        return;
    if (owner->pid() != ::getpid() && owner->isAlive())
        throw kit::VMError("VM '" + vmName + "' is already running (PID " + std::to_string(owner->pid()) +
                           ").");
    kit::removeVMLock(lockURL);
}

}  // namespace

void VMLockClaim::refuseLiveOwner(const kit::VMFileLayout& layout, const std::string& vmName) {
    BundleFolderLock guard(layout.bundleURL());
    refuseLiveOwnerLocked(layout, vmName);
}

void VMLockClaim::claim(const kit::VMFileLayout& layout, const std::string& vmName) {
    BundleFolderLock guard(layout.bundleURL());
    refuseLiveOwnerLocked(layout, vmName);
    kit::writeVMLockOwner(kit::VMLockOwner::embedded(::getpid()), layout.pidFileURL());
}

}  // namespace pelko::helper
