#include "platform/testing/TestVolume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pelko::testing {

namespace {
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

TestVolume::Kind TestVolume::tmpfs(std::uint64_t bytes, std::optional<std::uint64_t> files) {
    return {"tmpfs", bytes, files};
}

TestVolume::Kind TestVolume::ext4(std::uint64_t bytes, std::optional<int> inodeBytes) {
    return {"ext4", bytes, std::nullopt, inodeBytes ? "-q -F -I " + std::to_string(*inodeBytes) : "-q -F",
            "e2fsprogs"};
}

TestVolume::Kind TestVolume::copyOnWrite() {
    return {"xfs", std::uint64_t(1) << 30, std::nullopt, "-q", "xfsprogs"};
}

TestVolume::TestVolume(const Kind& kind) {
    if (::geteuid() != 0) {
        m_reason = "mounting a " + kind.fileSystem + " volume needs root";
        return;
    }
    char pattern[] = "/tmp/pelko-volume-XXXXXX";
    if (!::mkdtemp(pattern)) {
        m_reason = "cannot make a temporary folder";
        return;
    }
    m_folder = pattern;
    if (kind.fileSystem != "tmpfs") {
        mountLoopDevice(kind);
        return;
    }
    // On the folder itself, whose mode the tmpfs's root replaces: a test's unprivileged user reaches
    // it as it reaches /tmp.
    m_mountPoint = m_folder;
    std::string options = "size=" + std::to_string(kind.bytes) + ",mode=0755";
    if (kind.files)
        options += ",nr_inodes=" + std::to_string(*kind.files);
    if (::mount("pelko-small", m_mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        m_reason = std::string("this machine refuses a tmpfs mount: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

void TestVolume::mountLoopDevice(const Kind& kind) {
    m_loopDevice = true;
    // The image beside the mount point, in a folder of root's alone.
    m_mountPoint = m_folder / "mnt";
    fs::create_directory(m_mountPoint);
    const std::string mkfs = "mkfs." + kind.fileSystem;
    if (!run("command -v " + mkfs)) {
        m_reason = mkfs + " is not installed (package " + kind.package + ")";
        return;
    }
    const auto image = (m_folder / "volume.img").string();
    if (!run("truncate -s " + std::to_string(kind.bytes) + " '" + image + "' && " + mkfs + " " + kind.mkfsOptions +
             " '" + image + "'")) {
        m_reason = mkfs + " failed";
        return;
    }
    // mount(8) sets the loop device up to be detached with the last unmount, a lazy one included.
    if (!run("mount -o loop '" + image + "' '" + m_mountPoint.string() + "'")) {
        m_reason = "this machine refuses loop mounts";
        return;
    }
    m_mounted = true;
}

TestVolume::~TestVolume() {
    // A process the test started may still hold a file on the volume for a moment; the volume is
    // then detached at once and let go by the kernel when that file closes, never left mounted.
    if (m_folder.empty())
        return;
    if (!m_loopDevice) {
        if (m_mounted && ::umount(m_mountPoint.c_str()) != 0)
            ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        ::rmdir(m_mountPoint.c_str());
        return;
    }
    if (m_mounted && !run("umount '" + m_mountPoint.string() + "'"))
        run("umount --lazy '" + m_mountPoint.string() + "'");
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

void fillVolume(const fs::path& folder, std::uint64_t leave, const std::string& name) {
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        throw std::runtime_error("statvfs failed");
    const std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot make the filler");
    const std::uint64_t size = available > leave ? available - leave : 0;
    const int result = size == 0 ? 0 : ::posix_fallocate(fd, 0, off_t(size));
    ::close(fd);
    if (result != 0)
        throw std::runtime_error(std::string("cannot fill the volume: ") + std::strerror(result));
}

}  // namespace pelko::testing
