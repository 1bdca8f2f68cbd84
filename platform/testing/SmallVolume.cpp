/*
 * Mounts a size-limited tmpfs for an object's lifetime and fills volumes with a file of allocated
 * blocks. The constructor reports failure through the reason instead of throwing, so a caller
 * checks for the mount first; filling throws.
 */
#include "platform/testing/SmallVolume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pelko::testing {

SmallVolume::SmallVolume(std::uint64_t bytes, std::optional<std::uint64_t> files) {
    if (::geteuid() != 0) {
        m_reason = "mounting a tmpfs needs root";
        return;
    }
    char pattern[] = "/tmp/pelko-small-XXXXXX";
    if (!::mkdtemp(pattern)) {
        m_reason = "cannot make a temporary folder";
        return;
    }
    // Recorded before mounting, so the destructor removes the folder even when the mount is
    // refused.
    m_mountPoint = pattern;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (files)
        options += ",nr_inodes=" + std::to_string(*files);
    if (::mount("pelko-small", m_mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        m_reason = std::string("this machine refuses a tmpfs mount: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallVolume::~SmallVolume() {
    // A plain unmount fails while something still uses the volume; the lazy one detaches it at
    // once, which lets the folder be removed below.
    if (m_mounted && ::umount(m_mountPoint.c_str()) != 0)
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    if (!m_mountPoint.empty())
        ::rmdir(m_mountPoint.c_str());
}

void fillVolume(const fs::path& folder, std::uint64_t leave, const std::string& name) {
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        throw std::runtime_error("statvfs failed");
    const std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot make the filler");
    // With 1,000,000 bytes available and 4,096 to leave, the filler takes 995,904. When no more
    // than `leave` is available the size is 0, and allocation is skipped because posix_fallocate
    // rejects a zero length.
    const std::uint64_t size = available > leave ? available - leave : 0;
    const int result = size == 0 ? 0 : ::posix_fallocate(fd, 0, off_t(size));
    ::close(fd);
    // posix_fallocate returns its error number and does not set errno.
    if (result != 0)
        throw std::runtime_error(std::string("cannot fill the volume: ") + std::strerror(result));
}

}  // namespace pelko::testing
