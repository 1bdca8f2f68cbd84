#include "platform/testing/CopyOnWriteVolume.h"

#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace pelko::testing {

namespace {
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

CopyOnWriteVolume::CopyOnWriteVolume() {
    if (::geteuid() != 0) {
        m_reason = "mounting a loop device needs root";
        return;
    }
    if (!run("command -v mkfs.xfs")) {
        m_reason = "mkfs.xfs is not installed (package xfsprogs)";
        return;
    }
    char pattern[] = "/tmp/pelko-cow-XXXXXX";
    if (!::mkdtemp(pattern)) {
        m_reason = "cannot make a temporary folder";
        return;
    }
    m_folder = pattern;
    m_mountPoint = m_folder / "mnt";
    fs::create_directory(m_mountPoint);
    const auto image = (m_folder / "volume.img").string();
    // Room for a helper copy of a debug build, whose programs keep their debug information (some
    // 300 MiB with the sanitizers); the image is sparse and takes only what is written.
    if (!run("truncate -s 1G '" + image + "' && mkfs.xfs -q '" + image + "'")) {
        m_reason = "mkfs.xfs failed";
        return;
    }
    if (!run("mount -o loop '" + image + "' '" + m_mountPoint.string() + "'")) {
        m_reason = "this machine refuses loop mounts";
        return;
    }
    m_mounted = true;
}

CopyOnWriteVolume::~CopyOnWriteVolume() {
    // A process the test started may still hold a file on the volume for a moment; the volume is
    // then detached at once and let go by the kernel when that file closes, never left mounted.
    if (m_mounted && !run("umount '" + m_mountPoint.string() + "'"))
        run("umount --lazy '" + m_mountPoint.string() + "'");
    if (!m_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
}

}  // namespace pelko::testing
