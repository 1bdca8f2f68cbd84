// Every step after the commit is a rename within the bundle, so finishing a revert costs no copy
// and can be repeated from any point: a staged file that is gone has already been put in place.
#include "kit/bundle/SnapshotRevert.h"

#include "kit/bundle/BundleFolderLock.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/ISO8601Date.h"
#include "kit/bundle/VMStoredConfig.h"
#include "kit/bundle/WorkFolder.h"
#include "platform/files/FileCopier.h"

#include <stdio.h>
#include <sys/stat.h>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

constexpr const char* temporaryPrefix = ".revert-temp-";
constexpr const char* committedMarker = "committed";
constexpr const char* stagedFolder = "staged";

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void replace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw FileSystemError::fromErrno("move '" + from.string() + "' to", to);
}

// The snapshot's record as the bundle will store it: normalized for this bundle and never
// suspended, since no saved state survives a revert. Stamped only when that changed it.
void stageRecord(const VMFileLayout& layout, const fs::path& snapshotRecord, const fs::path& staged) {
    VMStoredConfig config = VMStoredConfig::decodeJSON(readFileContents(snapshotRecord));
    bool changed = config.normalize(layout);
    if (config.isSuspended) {
        config.isSuspended = false;
        changed = true;
    }
    if (!changed) {
        platform::copyFileSynced(snapshotRecord, staged);
        return;
    }
    config.modifiedAt = currentDate();
    writeFileAtomically(staged, config.encodeJSON());
}

void stage(const VMFileLayout& layout, const fs::path& snapshotURL, const fs::path& staged) {
    if (::mkdir(staged.c_str(), 0777) != 0)
        throw FileSystemError::fromErrno("create the folder", staged);
    for (const char* file : snapshotFiles) {
        if (std::string_view(file) == "config.json") {
            stageRecord(layout, snapshotURL / file, staged / file);
            continue;
        }
        try {
            platform::copyFileSynced(snapshotURL / file, staged / file);
        } catch (const fs::filesystem_error& failure) {
            throw FileSystemError("copy '" + (snapshotURL / file).string() + "' to", staged / file,
                                  failure.code());
        }
    }
    syncFolder(staged);
}

void rollForward(const VMFileLayout& layout, WorkFolder& folder) {
    const fs::path staged = folder.path() / stagedFolder;
    for (const char* file : snapshotFiles)
        if (itemExists(staged / file))
            replace(staged / file, layout.bundleURL() / file);
    std::error_code error;
    fs::remove(layout.suspendStateURL(), error);
    if (error)
        throw FileSystemError("remove", layout.suspendStateURL(), error);
    syncFolder(layout.bundleURL());
    folder.remove();
}

// A folder without the marker never touched the bundle, unless an older revert set originals
// aside in it under their own names: those go back.
void rollBack(const VMFileLayout& layout, WorkFolder& folder) {
    for (const fs::path& original : {fs::path("config.json"), fs::path("disk.img"),
                                     fs::path("HardwareModel.bin"), fs::path("MachineIdentifier.bin"),
                                     fs::path("AuxiliaryStorage.bin"), layout.suspendStateURL().filename()})
        if (itemExists(folder.path() / original))
            replace(folder.path() / original, layout.bundleURL() / original);
    syncFolder(layout.bundleURL());
    folder.remove();
}

}  // namespace

void revertToSnapshot(const VMFileLayout& layout, const fs::path& snapshotURL,
                      const std::function<void()>& confirmStopped) {
    WorkFolder folder = WorkFolder::create(layout.bundleURL(), temporaryPrefix);
    bool committed = false;
    try {
        stage(layout, snapshotURL, folder.path() / stagedFolder);
        // Held from the last look at the VM's lock to the end, so that no VM starts in between.
        const BundleFolderLock guard(layout.bundleURL());
        confirmStopped();
        writeFileAtomically(folder.path() / committedMarker, "");
        committed = true;
        rollForward(layout, folder);
    } catch (...) {
        if (!committed)
            folder.remove();
        throw;
    }
}

void finishInterruptedReverts(const VMFileLayout& layout) {
    WorkFolder::forEachLeftover(layout.bundleURL(), temporaryPrefix, [&](WorkFolder& folder) {
        if (itemExists(folder.path() / committedMarker))
            rollForward(layout, folder);
        else
            rollBack(layout, folder);
    });
}

}  // namespace pelko::kit
