/*
 * Makes an ext4 image in a temporary folder and mounts it through a loop device. A setup step that
 * fails leaves its reason in m_reason and returns before m_mounted is set, and the destructor
 * undoes only what was reached.
 */
#include "platform/testing/LoopExt4Volume.h"

#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace pelko::testing {

namespace {
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

LoopExt4Volume::LoopExt4Volume(int inodeBytes) {
    if (::geteuid() != 0) {
        m_reason = "mounting a loop device needs root";
        return;
    }
    if (!run("command -v mkfs.ext4")) {
        m_reason = "mkfs.ext4 is not installed (package e2fsprogs)";
        return;
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/pelko-ext4-XXXXXX";
    if (!::mkdtemp(pattern)) {
        m_reason = "cannot make a temporary folder";
        return;
    }
    m_folder = pattern;
    m_mountPoint = m_folder / "mnt";
    fs::create_directory(m_mountPoint);
    const auto image = (m_folder / "volume.img").string();
    // Sparse: it takes only what is written.
    if (!run("truncate -s 96M '" + image + "' && mkfs.ext4 -q -F -I " + std::to_string(inodeBytes) + " '" +
             image + "'")) {
        m_reason = "mkfs.ext4 failed";
        return;
    }
    if (!run("mount -o loop '" + image + "' '" + m_mountPoint.string() + "'")) {
        m_reason = "this machine refuses loop mounts";
        return;
    }
    m_mounted = true;
}

LoopExt4Volume::~LoopExt4Volume() {
    if (m_mounted && !run("umount '" + m_mountPoint.string() + "'"))
        run("umount --lazy '" + m_mountPoint.string() + "'");
    // Empty when setup stopped before the folder was made. Removal comes after unmounting, and the
    // error code keeps a failure from throwing out of the destructor.
    if (!m_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
}

}  // namespace pelko::testing
