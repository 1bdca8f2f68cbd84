// The namespace lives as long as a process is in it: the guest's cage ends every one of them with
// the guest, and with the namespace its /dev/shm and every tmpfs mounted in it are gone.
#include "platform/virt/GuestMountNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

std::optional<std::string> GuestMountNamespace::enter(std::uint64_t memoryBytes) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::nullopt;
    // Before anything is mounted: a mount in a namespace that still shares its propagation with
    // the host's would appear on the host too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return "The guest's mounts could not be kept from the host's (" + std::string(std::strerror(errno)) +
               "): memory-backed files it makes outlive it.";
    // The /dev/shm it inherits goes from the namespace, every one stacked there: a program that
    // unmounted the guest's own would otherwise find the host's below it, whose size and contents
    // a remount or a write there changes for the host too (a tmpfs's options are its own, not a
    // mount's).
    while (::umount2("/dev/shm", MNT_DETACH) == 0) {
    }
    const int detaching = errno;
    std::string options = "mode=1777";
    if (memoryBytes > 0)
        options += ",size=" + std::to_string(memoryBytes);
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return "The guest could not be given a /dev/shm of its own (" + std::string(std::strerror(errno)) +
               "): what it makes there outlives it.";
    if (detaching != EINVAL)
        return "The host's /dev/shm could not be taken from the guest's mounts (" +
               std::string(std::strerror(detaching)) +
               "): a program of the guest that unmounts its own reaches it.";
    return std::nullopt;
}

}  // namespace pelko::platform
