// The snapshot's files are copied into the change's staged folder while the bundle is
// untouched; the change's commit then puts them in place by renames alone.
#include "kit/bundle/SnapshotRevert.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/ISO8601Date.h"
#include "kit/bundle/StagedBundleChange.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/files/FileCopier.h"

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// The snapshot's record as the bundle will store it: normalized for this bundle and never
// suspended, since no saved state survives a revert. Stamped only when that changed it.
void stageRecord(const VMFileLayout& layout, const fs::path& snapshotRecord, const fs::path& staged) {
    VMStoredConfig config = VMConfigStore::readFile(snapshotRecord);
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

void stage(const VMFileLayout& layout, const fs::path& snapshotURL, const StagedBundleChange& change) {
    for (const char* file : snapshotFiles) {
        if (std::string_view(file) == "config.json") {
            stageRecord(layout, snapshotURL / file, change.stagedURL(file));
            continue;
        }
        try {
            platform::copyFileSynced(snapshotURL / file, change.stagedURL(file));
        } catch (const fs::filesystem_error& failure) {
            throw FileSystemError("copy '" + (snapshotURL / file).string() + "' to", change.stagedURL(file),
                                  failure.code());
        }
    }
}

}  // namespace

void revertToSnapshot(const VMFileLayout& layout, const fs::path& snapshotURL,
                      const std::function<void()>& confirmStopped) {
    StagedBundleChange change(layout, StagedBundleChange::Kind::snapshotRevert);
    stage(layout, snapshotURL, change);
    change.commit(confirmStopped);
}

}  // namespace pelko::kit
