#include "platform/testing/LoopVolume.h"

#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace pelko::testing {

namespace {
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

LoopVolume::LoopVolume(const Kind& kind) {
    if (::geteuid() != 0) {
        m_reason = "mounting a loop device needs root";
        return;
    }
    if (!run("command -v " + kind.mkfs)) {
        m_reason = kind.mkfs + " is not installed (package " + kind.package + ")";
        return;
    }
    char pattern[] = "/tmp/pelko-volume-XXXXXX";
    if (!::mkdtemp(pattern)) {
        m_reason = "cannot make a temporary folder";
        return;
    }
    m_folder = pattern;
    m_mountPoint = m_folder / "mnt";
    fs::create_directory(m_mountPoint);
    const auto image = (m_folder / "volume.img").string();
    if (!run("truncate -s " + kind.size + " '" + image + "' && " + kind.mkfs + " " + kind.options + " '" + image +
             "'")) {
        m_reason = kind.mkfs + " failed";
        return;
    }
    if (!run("mount -o loop '" + image + "' '" + m_mountPoint.string() + "'")) {
        m_reason = "this machine refuses loop mounts";
        return;
    }
    m_mounted = true;
}

LoopVolume::~LoopVolume() {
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
