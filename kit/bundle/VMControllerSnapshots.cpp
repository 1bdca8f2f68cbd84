// Snapshots: whole-file copies of a stopped VM's record, disk and machine files in
// "Snapshots/<name>/", and discarding a saved state. A snapshot is built in a hidden folder and
// takes its name by one rename once every file is on the disk, and a delete gives the name up by
// one rename before it removes anything, so a snapshot that is listed is always whole. Reverting
// is SnapshotRevert's.
//
// The hidden folders lie in the bundle itself, beside its record, where every reader of the bundle
// already looks for leftovers (settleBundleLeftovers): a creation or a delete that was cut short
// gives its room back at the next read. A bundle may come from someone else, so "Snapshots" and a
// snapshot are used only as folders of the bundle's own, never through a link.
#include "kit/bundle/VMController.h"

#include "kit/bundle/FileMove.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/LeftOutOfCopyError.h"
#include "kit/bundle/SnapshotName.h"
#include "kit/bundle/SnapshotRevert.h"
#include "kit/bundle/StagedBundleChange.h"
#include "kit/bundle/StoppedVMDisk.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/WorkFolder.h"
#include "platform/files/FileCopier.h"
#include "platform/text/TerminalText.h"

#include <QUuid>

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unfinishedPrefix = unfinishedSnapshotPrefix;

// Every snapshot entry point comes through here, so no name can reach outside "Snapshots/":
// the sanitizer refuses separators and the dot names, and a NUL would end the path early at
// the system call (turning "..\0x" into ".."). The names of unfinished snapshots are kept back,
// since clean-up removes what bears them.
fs::path snapshotDirectoryURL(const VMFileLayout& layout, const std::string& snapshotName) {
    const std::string name = sanitizedSnapshotName(snapshotName);
    if (name.find('\0') != std::string::npos)
        throw VMError("Snapshot name cannot contain a NUL character.");
    if (name.starts_with(unfinishedPrefix))
        throw VMError("Snapshot name cannot begin with '" + std::string(unfinishedPrefix) + "'.");
    return layout.snapshotsDirectoryURL() / name;
}

// Why OpenFolder::openFolder found no folder: a link or a file stands there (ELOOP, ENOTDIR),
// or else the system could not open one (EACCES …).
bool isNoFolderOfItsOwn(int error) {
    return error == ELOOP || error == ENOTDIR;
}

std::string notOwnSnapshotsFolder(const std::string& vmName) {
    return "The Snapshots folder of '" + vmName +
           "' is not a folder of the bundle's own (it is a link or a file), so its snapshots are not used.";
}

// "Snapshots" as a folder of the bundle's own, made (private) when `create` and it is missing.
// A link or a file in its place is refused: following it would copy, move or remove files
// elsewhere. A folder that cannot be read fails with the system's reason.
std::optional<platform::OpenFolder> openSnapshotsFolder(const VMFileLayout& layout, const std::string& vmName,
                                                        bool create) {
    const platform::OpenFolder bundle = openFolder(layout.bundleURL());
    const std::string name = layout.snapshotsDirectoryURL().filename().string();
    if (!existingEntryStatus(bundle, name)) {
        if (!create)
            return std::nullopt;
        layout.makeSnapshotsDirectory();
    }
    auto folder = bundle.openFolder(name);
    if (!folder && isNoFolderOfItsOwn(errno))
        throw VMError(notOwnSnapshotsFolder(vmName));
    if (!folder)
        throw FileSystemError::fromErrno("read", layout.snapshotsDirectoryURL());
    return folder;
}

// What a creation or a delete of an older version, which kept its hidden folders in
// "Snapshots", left behind there.
void removeUnfinishedSnapshots(const VMFileLayout& layout) {
    WorkFolder::forEachLeftover(layout.snapshotsDirectoryURL(), std::string(unfinishedPrefix),
                                [](WorkFolder& folder) { folder.remove(); });
}

void copySnapshotFile(const fs::path& from, const fs::path& to) {
    try {
        platform::copyFileSynced(from, to);
    } catch (const fs::filesystem_error& failure) {
        throw FileSystemError("copy '" + from.string() + "' to", to, failure.code());
    }
}

void createSnapshot(const VMFileLayout& layout, const fs::path& snapshotURL,
                    const std::string& alreadyExists) {
    WorkFolder folder = WorkFolder::create(layout.bundleURL(), std::string(unfinishedPrefix));
    try {
        for (const char* file : snapshotFiles)
            copySnapshotFile(layout.bundleURL() / file, folder.path() / file);
        syncFolder(folder.path());
        folder.publishAs(snapshotURL);
    } catch (const FileSystemError& error) {
        folder.remove();
        if (error.code() == std::errc::file_exists)
            throw VMError(alreadyExists);  // taken meanwhile by another process
        throw;
    } catch (...) {
        folder.remove();
        throw;
    }
}

// Hidden by one rename first, so that a delete cut short leaves the snapshot whole or unlisted;
// what it holds is then removed as it stands, links and all, never what a link names.
// Held as a work folder is while it goes, so that a reader of the bundle does not take it for a
// leftover meanwhile.
void deleteSnapshot(const VMFileLayout& layout, const platform::OpenFolder& snapshots,
                    const std::string& name) {
    const std::string hidden = std::string(unfinishedPrefix) +
                               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    const auto held = snapshots.openFolder(name);
    if (held)
        while (::flock(held->descriptor(), LOCK_EX) != 0 && errno == EINTR) {
        }
    moveItem(snapshots.path() / name, layout.bundleURL() / hidden);
    syncFolder(snapshots);
    const platform::OpenFolder bundle = openFolder(layout.bundleURL());
    syncFolder(bundle);
    removeEntry(bundle, hidden);
}

std::optional<std::string> missingSnapshotFile(const platform::OpenFolder& snapshot) {
    for (const char* file : snapshotFiles)
        if (!existingEntryStatus(snapshot, file))
            return file;
    return std::nullopt;
}

}  // namespace

void VMController::snapshot(const fs::path& bundleURL, std::string_view subcommand,
                            const std::string& snapshotName, std::ostream& out,
                            const std::function<void(const std::string&)>& dropping) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    VMConfigStore(layout).load();
    const std::string vmName = displayName(bundleURL);
    const fs::path snapshotURL = snapshotDirectoryURL(layout, snapshotName);
    if (subcommand != "create" && subcommand != "revert" && subcommand != "delete")
        throw VMError("Unknown snapshot subcommand '" + std::string(subcommand) +
                      "'. Use 'create', 'revert', or 'delete'.");
    // A creation refused for a running VM makes no "Snapshots" folder first.
    const std::string stopBeforeCreate = "Stop the VM before taking a snapshot to avoid inconsistent state.";
    if (subcommand == "create" && liveVMLockOwner(layout.pidFileURL()))
        throw VMError(stopBeforeCreate);
    const auto snapshots = openSnapshotsFolder(layout, vmName, subcommand == "create");
    removeUnfinishedSnapshots(layout);

    if (subcommand == "create") {
        const std::string alreadyExists =
            "Snapshot '" + snapshotName + "' already exists for '" + vmName + "'.";
        if (existingEntryStatus(*snapshots, snapshotURL.filename().string()))
            throw VMError(alreadyExists);
        // The snapshot is of the guest's newest state, and what its disk cannot hold is said.
        const StoppedVMDisk disk(layout, stopBeforeCreate);
        createSnapshot(layout, snapshotURL, alreadyExists);
        out << "Snapshot '" << platform::terminalSafeText(snapshotName) << "' created for '"
            << platform::terminalSafeText(vmName) << "' at "
            << platform::terminalSafeText(snapshotURL.string())
            << ". (Coarse-grained copy of bundle files.)\n";
        if (const auto leftOut = disk.leftOut()) {
            out.flush();
            throw LeftOutOfCopyError(*leftOut, snapshotURL);
        }
    } else if (subcommand == "revert") {
        const std::string name = snapshotURL.filename().string();
        if (!snapshots || !existingEntryStatus(*snapshots, name))
            throw VMError("Snapshot '" + snapshotName + "' does not exist for '" + vmName + "'.");
        const std::string stopFirst = "Stop '" + vmName + "' before reverting a snapshot.";
        if (liveVMLockOwner(layout.pidFileURL()))
            throw VMError(stopFirst);
        const auto snapshot = snapshots->openFolder(name);
        if (!snapshot && !isNoFolderOfItsOwn(errno))
            throw FileSystemError::fromErrno("read", snapshotURL);
        if (!snapshot)
            throw VMError(
                "Snapshot '" + snapshotName + "' of '" + vmName +
                "' is not a folder of the bundle's own (it is a link or a file), so the VM cannot be "
                "reverted to it.");
        if (const auto missing = missingSnapshotFile(*snapshot))
            throw VMError("Snapshot '" + snapshotName + "' of '" + vmName + "' is incomplete (it has no " +
                          *missing + "), so the VM cannot be reverted to it.");
        // What the working copy holds beyond every state of the disk is named before the revert
        // drops it: the next start brings the guest's files to the snapshot's.
        const StoppedVMDisk disk(layout, stopFirst);
        if (const auto leftOut = disk.leftOut()) {
            const std::string sentence = *leftOut + " Reverting to snapshot '" + snapshotName +
                                         "' drops them: the next start brings the guest's files to the "
                                         "snapshot's.";
            out << platform::terminalSafeText(sentence) << "\n";
            out.flush();
            if (dropping)
                dropping(sentence);
        }
        revertToSnapshot(layout, snapshotURL, [&] {
            if (const auto owner = readVMLockOwner(layout.pidFileURL()); owner && owner->isAlive())
                throw VMError(stopFirst);
        });
        out << "Reverted VM '" << platform::terminalSafeText(vmName) << "' to snapshot '"
            << platform::terminalSafeText(snapshotName) << "'.\n";
    } else {
        const std::string name = snapshotURL.filename().string();
        if (!snapshots || !existingEntryStatus(*snapshots, name))
            throw VMError("Snapshot '" + snapshotName + "' does not exist for '" + vmName + "'.");
        deleteSnapshot(layout, *snapshots, name);
        out << "Deleted snapshot '" << platform::terminalSafeText(snapshotName) << "' from '"
            << platform::terminalSafeText(vmName) << "'.\n";
    }
    out.flush();
}

void VMController::snapshotForName(std::string_view name, std::string_view subcommand,
                                   const std::string& snapshotName, std::ostream& out) const {
    snapshot(bundleURLForName(name), subcommand, snapshotName, out);
}

std::vector<std::string> VMController::snapshotListNames(const fs::path& bundleURL) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const auto folder = openSnapshotsFolder(layout, displayName(bundleURL), false);
    if (!folder)
        return {};
    const auto entries = folder->readNames();
    if (!entries)
        throw FileSystemError::fromErrno("read", folder->path());
    std::vector<std::string> names;
    for (const std::string& name : *entries) {
        if (name.starts_with('.'))
            continue;
        // The entry itself must be a folder: a link to one is not a snapshot.
        const auto status = existingEntryStatus(*folder, name);
        if (status && S_ISDIR(status->st_mode))
            names.push_back(name);
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    return names;
}

void VMController::snapshotList(const fs::path& bundleURL, std::ostream& out) const {
    const auto names = snapshotListNames(bundleURL);
    if (names.empty())
        out << "No snapshots.\n";
    // The names are folders of the bundle, which may come from someone else.
    for (const auto& name : names)
        out << platform::terminalSafeText(name) << "\n";
    out.flush();
}

void VMController::discardSuspend(const fs::path& bundleURL, std::ostream& out) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    const VMConfigStore store(layout);
    VMStoredConfig config = store.load();
    const std::string vmName = displayName(bundleURL);
    if (!config.isSuspended) {
        out << "VM '" << platform::terminalSafeText(vmName) << "' is not suspended.\n";
        out.flush();
        return;
    }
    // Whatever a bundle from someone else holds in its place (a folder nested deep, a link) goes
    // as it stands, never followed.
    removeEntry(openFolder(layout.suspendStateURL().parent_path()), layout.suspendStateURL().filename().string());
    config.isSuspended = false;
    config.modifiedAt = currentDate();
    store.save(config);
    out << "Discarded suspended state for '" << platform::terminalSafeText(vmName)
        << "'. Use 'start' to boot fresh.\n";
    out.flush();
}

void VMController::discardSuspendForName(std::string_view name, std::ostream& out) const {
    discardSuspend(bundleURLForName(name), out);
}

}  // namespace pelko::kit
