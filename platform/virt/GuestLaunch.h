#pragma once
// How a machine starts its guest: where the guest program is, the disk that keeps the guest's
// files, and the command line that the guest program takes.

#include "platform/virt/GuestBounds.h"

#include <cstdint>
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
    // The disk that keeps the guest's files; the guest works on a copy of them beside it (see
    // GuestDiskStore::workingFolder), or, without a disk, in "root" of its runtime folder.
    std::optional<std::filesystem::path> disk;
    std::string fingerprint;
    std::optional<std::filesystem::path> restoreFile;
    bool recovery = false;
    std::vector<GuestShare> shares;
    bool networkAttached = false;
    // The machine's memory in bytes, which the guest's hold of its disk must fit in (0: not told).
    std::uint64_t memorySize = 0;
    // The machine's CPUs (0: not told).
    int cpuCount = 0;
    // Width and height in pixels of the first display, when the machine has one.
    std::optional<std::pair<int, int>> display;

    // The environment's PELKOVM_GUEST_PROGRAM, else "pelkovm-guest" beside the running
    // executable, wherever the tree was built or installed.
    static std::filesystem::path program();

    // What the guest and its programs may take of the host: the machine's CPUs and memory.
    GuestBounds bounds() const { return {.cpus = cpuCount, .memoryBytes = memorySize}; }

    // The folder the guest works in.
    std::filesystem::path root(const std::filesystem::path& runtimeFolder) const;

    // The guest program's command line, program first; the address's reservation goes to the
    // guest as its descriptor 3.
    std::vector<std::string> arguments(const std::filesystem::path& program,
                                       const std::filesystem::path& runtimeFolder,
                                       const std::string& address) const;

    // The runtime folder of this user's running guest program whose disk is `disk`, read from
    // the command lines of this user's processes; none when no guest runs on it.
    static std::optional<std::filesystem::path> runtimeFolderOfGuestOn(const std::filesystem::path& disk);
};

}  // namespace pelko::platform
