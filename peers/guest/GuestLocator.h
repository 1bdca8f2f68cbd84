#pragma once
// Finds the runtime folder of a running guest from what a person knows: the folder itself, a VM
// bundle's path, or a VM's name in ~/VMs. A guest is known by the disk it was started with, read
// from the command lines of this user's running guest programs.

#include <filesystem>
#include <string>

namespace pelko::guest {

class GuestLocator {
public:
    GuestLocator() = delete;

    // A folder holding the guest's control socket, or any folder without a "disk.img", is taken
    // as it is; anything else names a VM, whose running guest's folder is returned. Throws
    // GuestError when no guest runs it.
    static std::filesystem::path runtimeFolder(const std::string& target);
    // The bundle a target names: a path when it holds a "/", starts with "~" or ends in
    // ".PelkoVM" (any case), else "~/VMs/<target>.PelkoVM".
    static std::filesystem::path bundleOf(const std::string& target);
};

}  // namespace pelko::guest
