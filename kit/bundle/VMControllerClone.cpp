// Cloning a VM: copy-on-write clones of its disk and machine files under a new identity. A
// clone must never cost a second copy of a multi-gigabyte disk, so a volume that cannot clone
// refuses instead of copying. The new bundle is built under a hidden name beside its target and
// renamed into place last, so a clone cut short never holds the name.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/EnclosingBundle.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/LeftOutOfCopyError.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/StoppedVMDisk.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/VMNameRule.h"
#include "kit/bundle/WorkFolder.h"
#include "platform/files/FileCopier.h"
#include "platform/virt/MACAddress.h"
#include "platform/virt/MacMachineIdentifier.h"

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// Identity, customisations and run state start afresh; the hardware and the installation
// carry over.
VMStoredConfig cloneRecord(const VMStoredConfig& source, std::string macAddress) {
    const Date now = currentDate();
    return {
        .version = source.version,
        .createdAt = now,
        .modifiedAt = now,
        .cpus = source.cpus,
        .memoryBytes = source.memoryBytes,
        .diskBytes = source.diskBytes,
        .restoreImagePath = source.restoreImagePath,
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .sharedFolderReadOnly = true,
        .installed = true,
        .lastInstallBuild = source.lastInstallBuild,
        .lastInstallVersion = source.lastInstallVersion,
        .lastInstallDate = source.lastInstallDate,
        .isSuspended = false,
        .macAddress = std::move(macAddress),
        .networkConfig = source.networkConfig,
    };
}

void cloneFiles(const VMFileLayout& source, const VMFileLayout& target) {
    const std::pair<fs::path, fs::path> files[] = {
        {source.diskURL(), target.diskURL()},
        {source.hardwareModelURL(), target.hardwareModelURL()},
        {source.auxiliaryStorageURL(), target.auxiliaryStorageURL()},
    };
    for (const auto& [from, to] : files) {
        try {
            platform::cloneFile(from, to);
        } catch (const fs::filesystem_error& failure) {
            throw VMError(
                "Clone failed for " + from.filename().string() + ": " + failure.code().message() +
                ". This volume may not support copy-on-write. Move your VMs to a btrfs or XFS volume.");
        }
    }
}

}  // namespace

fs::path VMController::cloneVM(const fs::path& bundleURL, std::string_view newName) const {
    const std::string name = validatedVMName(newName);
    const VMFileLayout source = layoutForExistingBundle(bundleURL);
    const std::string sourceName = displayName(bundleURL);
    const VMStoredConfig sourceConfig = VMConfigStore(source).load();
    if (!sourceConfig.installed)
        throw VMError("VM '" + sourceName + "' is not installed. Only installed VMs can be cloned.");
    const std::string stopFirst = "VM '" + sourceName + "' is running. Stop it before cloning.";
    if (liveVMLockOwner(source.pidFileURL()))
        throw VMError(stopFirst);
    // Cloned only from the source bundle itself: a link in a file's place would clone a file
    // from elsewhere into the new VM.
    requireRegularBundleFile(source.diskURL(), "disk");
    requireRegularBundleFile(source.hardwareModelURL(), "hardware model");
    requireRegularBundleFile(source.auxiliaryStorageURL(), "auxiliary storage");

    const fs::path targetURL = siblingBundleURL(bundleURL, name);
    refuseBundleInsideBundle(targetURL);
    std::error_code error;
    if (fs::exists(fs::symlink_status(targetURL, error)))
        throw VMError("A VM named '" + name + "' already exists at that location.");

    // The clone is of the guest's newest state, and what its disk cannot hold is said.
    const StoppedVMDisk disk(source, stopFirst);
    const fs::path library = targetURL.parent_path();
    removeAbandonedClones(library);
    // Hidden, so neither listed nor a name in use; private, as a created bundle is.
    WorkFolder folder = WorkFolder::create(library, std::string(unfinishedClonePrefix));
    const VMFileLayout target(folder.path());
    try {
        cloneFiles(source, target);
        writeData(platform::MacMachineIdentifier().dataRepresentation(), target.machineIdentifierURL());
        const std::string macAddress = platform::MACAddress::randomLocallyAdministered().string();
        target.makeSnapshotsDirectory();
        VMConfigStore(target).save(cloneRecord(sourceConfig, macAddress));
        // The clones share the source's blocks; their own records must reach the disk.
        for (const fs::path& file :
             {target.diskURL(), target.hardwareModelURL(), target.auxiliaryStorageURL()})
            syncFile(file);
        syncFolder(target.snapshotsDirectoryURL());
        syncFolder(target.bundleURL());
        folder.publishAs(targetURL);
    } catch (const FileSystemError& failure) {
        folder.remove();
        if (failure.code() == std::errc::file_exists && failure.path() == targetURL)
            throw VMError("A VM named '" + name + "' already exists at that location.");
        throw;
    } catch (...) {
        folder.remove();
        throw;
    }
    if (const auto leftOut = disk.leftOut())
        throw LeftOutOfCopyError(*leftOut, targetURL);
    return targetURL;
}

}  // namespace pelko::kit
