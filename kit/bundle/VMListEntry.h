#pragma once
// One VM bundle as the library shows it: its name, a few settings and whether a live process
// holds its lock, and what that process is doing when it says so.

#include "kit/bundle/VMHolderState.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::kit {

struct VMListEntry {
    std::string name{};
    std::filesystem::path bundleURL{};
    bool installed = false;
    std::optional<std::int32_t> runningPID{};  // the process holding a live lock
    bool managedInProcess = false;             // that process is an application-managed owner
    std::int64_t cpuCount = 0;
    std::uint64_t memoryBytes = 0;
    std::uint64_t diskBytes = 0;
    std::optional<std::string> lastInstallVersion{};
    bool isSuspended = false;
    // What the application-managed lock holder says it is doing, when it says so.
    std::optional<VMHolderState> holderState{};

    bool isRunning() const { return managedInProcess || runningPID.has_value(); }

    // The texts the main application shows and compares in its menus and rows; fixed.
    std::string statusDescription() const;

    VMListEntry withManagedInProcess(bool managed) const {
        VMListEntry copy = *this;
        copy.managedInProcess = managed;
        return copy;
    }

    bool operator==(const VMListEntry&) const = default;
};

}  // namespace pelko::kit
