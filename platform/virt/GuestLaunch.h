#pragma once
// How a machine starts its guest: where the guest program is, which folder stands for the
// guest's "/", and the command line that the guest program takes.

#include "platform/virt/MacMachineIdentifier.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

struct GuestShare {
    // The device's tag, or "<tag>/<name>" for one folder of a multiple-directory share.
    std::string tag;
    std::filesystem::path path;
    bool readOnly = false;

    bool operator==(const GuestShare&) const = default;
};

struct GuestLaunch {
    std::filesystem::path rootFolder;
    std::string fingerprint;
    std::optional<std::filesystem::path> restoreFile;
    bool recovery = false;
    std::vector<GuestShare> shares;
    bool networkAttached = false;
    // Width and height in pixels of the first display, when the machine has one.
    std::optional<std::pair<int, int>> display;

    // The environment's PELKOVM_GUEST_PROGRAM, else "pelkovm-guest" beside the running
    // executable, else the program of this build.
    static std::filesystem::path program();

    // "$XDG_DATA_HOME/pelkovm/guests/<identifier in hex>/root": the guest's disk contents live
    // there from one boot to the next.
    static std::filesystem::path rootFolderFor(const MacMachineIdentifier& identifier);

    // The guest program's command line, program first; the address's reservation goes to the
    // guest as its descriptor 3.
    std::vector<std::string> arguments(const std::filesystem::path& program,
                                       const std::filesystem::path& runtimeFolder,
                                       const std::string& address) const;
};

}  // namespace pelko::platform
