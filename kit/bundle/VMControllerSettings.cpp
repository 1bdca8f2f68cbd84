// Editing the settings of a stopped VM. Every check runs before the record is touched, so a
// refusal leaves "config.json" as it was.
#include "kit/bundle/VMController.h"

#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/WhitespaceTrimming.h"
#include "platform/virt/VirtualMachineConfiguration.h"

#include <algorithm>
#include <set>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// Unsigned and 64 bits wide, so that products with a GiB count are computed in 64 bits.
constexpr std::uint64_t kGiB = 1ULL << 30;

// The trimmed folder made absolute and standardized; nothing for a blank path.
std::optional<std::string> checkedFolder(const std::string& path) {
    const std::string trimmedPath = trimmingWhitespaceAndNewlines(path);
    // Blank is not an error: the list forms drop such a row, and the single-folder form takes it
    // as a request to clear the folder.
    if (trimmedPath.empty())
        return std::nullopt;
    const std::string standardized = standardizedAbsolutePath(trimmedPath);
    // With an error code is_directory does not throw, so a path that cannot be examined gets the
    // same message as a missing one. A link to a directory passes, since the check follows it.
    std::error_code error;
    if (!fs::is_directory(standardized, error))
        throw VMError("Shared folder path " + trimmedPath + " does not exist or is not a directory.");
    return standardized;
}

// Order, ids and read-only flags are kept, and only the path is rewritten. The first bad folder
// throws, so the caller never gets a partial list.
std::vector<SharedFolderConfig> checkedFolders(const std::vector<SharedFolderConfig>& folders) {
    std::vector<SharedFolderConfig> kept;
    for (const auto& folder : folders)
        if (const auto path = checkedFolder(folder.path))
            kept.push_back({folder.id, *path, folder.readOnly});
    return kept;
}

std::vector<PortForwardConfig> checkedForwards(const std::vector<PortForwardConfig>& forwards) {
    std::vector<PortForwardConfig> kept;
    std::set<std::uint16_t> hostPorts;
    for (const auto& forward : forwards) {
        // Comes before the insert, so an incomplete row claims no port: 8080 to 0 followed by 8080
        // to 80 keeps the second and reports no duplicate.
        if (forward.hostPort == 0 || forward.guestPort == 0)
            continue;
        // insert reports false when the port is already in the set. Only the ports are looked at,
        // so a disabled forward still claims its host port.
        if (!hostPorts.insert(forward.hostPort).second)
            throw VMError("Duplicate host port " + std::to_string(forward.hostPort) + " in port forwards.");
        kept.push_back(forward);
    }
    return kept;
}

// The steps every form shares up to the resource checks: the lock, the record, CPUs and memory.
VMStoredConfig loadForEditing(const VMFileLayout& layout, const std::string& name, std::int64_t cpus,
                              std::uint64_t memoryGiB) {
    if (liveVMLockOwner(layout.pidFileURL()))
        throw VMError("Stop VM '" + name + "' before editing its settings.");
    VMStoredConfig config = VMConfigStore(layout).load();

    // At least 1 whatever the platform reports. The count is signed, so negative input fails the
    // comparison below instead of wrapping to a huge number.
    const std::int64_t minimumCPUs =
        std::max<std::int64_t>(1, platform::VirtualMachineConfiguration::minimumAllowedCPUCount());
    if (cpus < minimumCPUs)
        throw VMError("CPU count must be at least " + std::to_string(minimumCPUs) + ".");
    if (memoryGiB == 0)
        throw VMError("Memory must be greater than zero.");
    // Must come before the multiplication below: 2^34 GiB times 2^30 is 2^64, which would wrap to
    // 0, while 2^34 - 1 still fits.
    if (memoryGiB >= (1ULL << 34))
        throw VMError("Memory " + std::to_string(memoryGiB) + " GiB is too large.");
    const std::uint64_t minimumMemory = platform::VirtualMachineConfiguration::minimumAllowedMemorySize();
    // The minimum is rounded up to whole GiB in the message, so that the number named is one that
    // passes: a minimum of 1.5 GiB is reported as 2.
    if (memoryGiB * kGiB < minimumMemory)
        throw VMError("Memory must be at least " + std::to_string((minimumMemory + kGiB - 1) / kGiB) +
                      " GiB.");

    // Only the copy in memory changes; the caller saves it once its own checks have passed.
    config.cpus = cpus;
    config.memoryBytes = memoryGiB * kGiB;
    return config;
}

}  // namespace

void VMController::updateVMSettings(const fs::path& bundleURL, std::int64_t cpus, std::uint64_t memoryGiB,
                                    const std::vector<SharedFolderConfig>& sharedFolders,
                                    const std::vector<PortForwardConfig>& portForwards) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    VMStoredConfig config = loadForEditing(layout, displayName(bundleURL), cpus, memoryGiB);
    config.sharedFolders = checkedFolders(sharedFolders);
    config.portForwards = checkedForwards(portForwards);
    // The list replaces the older single folder, so that one is cleared and its flag goes back to
    // read-only.
    config.sharedFolderPath.reset();
    config.sharedFolderReadOnly = true;
    VMConfigStore(layout).save(config);
}

void VMController::updateVMSettings(const fs::path& bundleURL, std::int64_t cpus, std::uint64_t memoryGiB,
                                    const std::vector<SharedFolderConfig>& sharedFolders) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    VMStoredConfig config = loadForEditing(layout, displayName(bundleURL), cpus, memoryGiB);
    // The forwards are not touched, so the save writes back those that were loaded.
    config.sharedFolders = checkedFolders(sharedFolders);
    config.sharedFolderPath.reset();
    config.sharedFolderReadOnly = true;
    VMConfigStore(layout).save(config);
}

void VMController::updateVMSettings(const fs::path& bundleURL, std::int64_t cpus, std::uint64_t memoryGiB,
                                    const std::optional<std::string>& sharedFolderPath,
                                    bool sharedFolderWritable) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    VMStoredConfig config = loadForEditing(layout, displayName(bundleURL), cpus, memoryGiB);
    // No path and a blank path both end as no folder. The folder list in the record is left alone
    // by this form.
    const auto folder = sharedFolderPath ? checkedFolder(*sharedFolderPath) : std::nullopt;
    config.sharedFolderPath = folder;
    // Without a folder the flag is read-only, even if the caller asked for writable.
    config.sharedFolderReadOnly = folder ? !sharedFolderWritable : true;
    VMConfigStore(layout).save(config);
}

void VMController::updateVMSettingsForName(std::string_view name, std::int64_t cpus, std::uint64_t memoryGiB,
                                           const std::optional<std::string>& sharedFolderPath,
                                           bool sharedFolderWritable) const {
    updateVMSettings(bundleURLForName(name), cpus, memoryGiB, sharedFolderPath, sharedFolderWritable);
}

}  // namespace pelko::kit
