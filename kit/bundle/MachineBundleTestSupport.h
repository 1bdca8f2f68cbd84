#pragma once
// Test fixtures for the operations that move and copy whole bundles: bundles with every machine
// file and a sparse disk, and probes of how files sit on the disk.

#include "kit/bundle/VMStoredConfig.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace pelko::kit::testing {

// "<folder>/<fileName>" with the record, a sparse "disk.img" of `diskSize` bytes holding three
// blocks of data, distinct "HardwareModel.bin", "MachineIdentifier.bin" and "AuxiliaryStorage.bin",
// and an empty "Snapshots".
std::filesystem::path makeMachineBundle(const std::filesystem::path& folder, const std::string& fileName,
                                        const VMStoredConfig& config, std::uint64_t diskSize = 4ULL << 20);

// The working copy of the bundle's disk as a start leaves it, which the next start keeps: what is
// put in it afterwards lives there alone, as what a guest wrote right before a crash does.
std::filesystem::path keptWorkingCopy(const std::filesystem::path& bundle);

// Each regular file below `folder` (relative path) with its contents; folders are listed with
// the text "<folder>", links with their target and never followed, other files as
// "<special file>". For before/after comparisons of small bundles.
std::map<std::string, std::string> treeContents(const std::filesystem::path& folder);

// Bytes the file occupies on disk.
std::uint64_t allocatedBytes(const std::filesystem::path& file);

// Whether any extent of the file is shared with another file (a clone).
bool sharesExtents(const std::filesystem::path& file);

}  // namespace pelko::kit::testing
