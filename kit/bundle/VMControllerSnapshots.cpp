// Snapshots: whole-file copies of a stopped VM's record, disk and machine files in
// "Snapshots/<name>/", and discarding a saved state. A revert sets the files it replaces aside
// in ".revert-temp-<UUID>/" and puts them back if it fails, so a bundle is never left half one
// state and half another.
#include "kit/bundle/VMController.h"

#include "kit/bundle/FileMove.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/SnapshotName.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <QUuid>

#include <algorithm>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// Always handled in this order.
constexpr const char* snapshotFiles[] = {"config.json", "disk.img", "HardwareModel.bin",
                                         "MachineIdentifier.bin", "AuxiliaryStorage.bin"};

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Every snapshot entry point comes through here, so no name can reach outside "Snapshots/":
// the sanitizer refuses separators and the dot names, and a NUL would end the path early at
// the system call (turning "..\0x" into "..").
fs::path snapshotDirectoryURL(const VMFileLayout& layout, const std::string& snapshotName) {
    const std::string name = sanitizedSnapshotName(snapshotName);
    if (name.find('\0') != std::string::npos)
        throw VMError("Snapshot name cannot contain a NUL character.");
    return layout.snapshotsDirectoryURL() / name;
}

void createDirectories(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw FileSystemError("create the folder", folder, error);
}

void removeAll(const fs::path& item) {
    std::error_code error;
    fs::remove_all(item, error);
    if (error)
        throw FileSystemError("remove", item, error);
}

// One bundle item that a revert replaces; `setAside` is where the original went, if any.
struct ReplacedItem {
    fs::path bundleItem;
    std::optional<fs::path> setAside;
};

// Puts the replaced items back, last first. False when any could not be restored; the
// temporary folder then still holds what was set aside.
bool restore(const std::vector<ReplacedItem>& replaced) {
    bool restoredAll = true;
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        try {
            if (it->setAside && !itemExists(*it->setAside))
                continue;  // never moved: the original is still in place
            if (itemExists(it->bundleItem))
                removeAll(it->bundleItem);
            if (it->setAside)
                moveItem(*it->setAside, it->bundleItem);
        } catch (const std::exception&) {
            restoredAll = false;
        }
    }
    return restoredAll;
}

// Copies the snapshot's files over the bundle's, drops the saved state and clears the record's
// suspended flag; on any failure puts back what it replaced, then rethrows.
void revertFiles(const VMFileLayout& layout, const fs::path& snapshotURL) {
    const fs::path temporary =
        layout.bundleURL() /
        (".revert-temp-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    createDirectories(temporary);

    std::vector<ReplacedItem> replaced;
    try {
        for (const char* file : snapshotFiles) {
            const fs::path bundleItem = layout.bundleURL() / file;
            if (!itemExists(snapshotURL / file))
                continue;  // the bundle keeps its own
            // Setting the original aside is a rename: no second copy of the disk.
            const bool hadOriginal = itemExists(bundleItem);
            replaced.push_back({bundleItem, hadOriginal ? std::optional(temporary / file) : std::nullopt});
            if (hadOriginal)
                moveItem(bundleItem, temporary / file);
            copyItem(snapshotURL / file, bundleItem);
        }
        // Set aside too rather than deleted, so that a failure below can still put it back.
        if (itemExists(layout.suspendStateURL())) {
            const fs::path setAside = temporary / layout.suspendStateURL().filename();
            replaced.push_back({layout.suspendStateURL(), setAside});
            moveItem(layout.suspendStateURL(), setAside);
        }
        const VMConfigStore store(layout);
        VMStoredConfig config = store.load();
        if (config.isSuspended) {
            config.isSuspended = false;
            config.modifiedAt = currentDate();
            store.save(config);
        }
    } catch (...) {
        if (restore(replaced)) {
            std::error_code ignored;
            fs::remove_all(temporary, ignored);
        }
        throw;
    }
    removeAll(temporary);
}

}  // namespace

void VMController::snapshot(const fs::path& bundleURL, std::string_view subcommand,
                            const std::string& snapshotName, std::ostream& out) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    VMConfigStore(layout).load();
    const std::string vmName = displayName(bundleURL);
    const fs::path snapshotURL = snapshotDirectoryURL(layout, snapshotName);

    if (subcommand == "create") {
        if (liveVMLockOwner(layout.pidFileURL()))
            throw VMError("Stop the VM before taking a snapshot to avoid inconsistent state.");
        if (itemExists(snapshotURL))
            throw VMError("Snapshot '" + snapshotName + "' already exists for '" + vmName + "'.");
        createDirectories(snapshotURL);
        for (const char* file : snapshotFiles)
            copyItem(layout.bundleURL() / file, snapshotURL / file);
        out << "Snapshot '" << snapshotName << "' created for '" << vmName << "' at " << snapshotURL.string()
            << ". (Coarse-grained copy of bundle files.)\n";
    } else if (subcommand == "revert") {
        std::error_code error;
        if (!fs::exists(snapshotURL, error))
            throw VMError("Snapshot '" + snapshotName + "' does not exist for '" + vmName + "'.");
        if (liveVMLockOwner(layout.pidFileURL()))
            throw VMError("Stop '" + vmName + "' before reverting a snapshot.");
        revertFiles(layout, snapshotURL);
        out << "Reverted VM '" << vmName << "' to snapshot '" << snapshotName << "'.\n";
    } else if (subcommand == "delete") {
        std::error_code error;
        if (!fs::exists(snapshotURL, error))
            throw VMError("Snapshot '" + snapshotName + "' does not exist for '" + vmName + "'.");
        removeAll(snapshotURL);
        out << "Deleted snapshot '" << snapshotName << "' from '" << vmName << "'.\n";
    } else {
        throw VMError("Unknown snapshot subcommand '" + std::string(subcommand) +
                      "'. Use 'create', 'revert', or 'delete'.");
    }
    out.flush();
}

void VMController::snapshotForName(std::string_view name, std::string_view subcommand,
                                   const std::string& snapshotName, std::ostream& out) const {
    snapshot(bundleURLForName(name), subcommand, snapshotName, out);
}

std::vector<std::string> VMController::snapshotListNames(const fs::path& bundleURL) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const fs::path folder = layout.snapshotsDirectoryURL();
    std::error_code error;
    if (!fs::exists(folder, error))
        return {};
    std::vector<std::string> names;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // The entry itself must be a folder: a link to one is not a snapshot.
        if (name.starts_with('.') || !fs::is_directory(it->symlink_status(statusError)))
            continue;
        names.push_back(name);
    }
    if (error)
        throw FileSystemError("list", folder, error);
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    return names;
}

void VMController::snapshotList(const fs::path& bundleURL, std::ostream& out) const {
    const auto names = snapshotListNames(bundleURL);
    if (names.empty())
        out << "No snapshots.\n";
    for (const auto& name : names)
        out << name << "\n";
    out.flush();
}

void VMController::discardSuspend(const fs::path& bundleURL, std::ostream& out) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const VMConfigStore store(layout);
    VMStoredConfig config = store.load();
    const std::string vmName = displayName(bundleURL);
    if (!config.isSuspended) {
        out << "VM '" << vmName << "' is not suspended.\n";
        out.flush();
        return;
    }
    if (itemExists(layout.suspendStateURL()))
        removeAll(layout.suspendStateURL());
    config.isSuspended = false;
    config.modifiedAt = currentDate();
    store.save(config);
    out << "Discarded suspended state for '" << vmName << "'. Use 'start' to boot fresh.\n";
    out.flush();
}

void VMController::discardSuspendForName(std::string_view name, std::ostream& out) const {
    discardSuspend(bundleURLForName(name), out);
}

}  // namespace pelko::kit
