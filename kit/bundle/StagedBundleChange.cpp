// Every step after the commit is a rename within the bundle, so finishing a change costs no copy
// and can be repeated from any point: a staged file that is gone has already been put in place.
// The bundle may come from someone else: a leftover is finished only when it holds nothing but
// what a change makes, reached relative to the bundle's folder and never through a link.
#include "kit/bundle/StagedBundleChange.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "platform/files/FolderLock.h"
#include "platform/files/NoReplaceRename.h"
#include "platform/guestdisk/GuestDiskStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

constexpr const char* committedMarker = "committed";
constexpr const char* stagedFolder = "staged";

struct KindTraits {
    StagedBundleChange::Kind kind;
    const char* prefix;
    bool dropsSavedState;  // no saved state survives a revert
    // A revert puts a disk in place without the working copy: the guest's files are to be the
    // snapshot's, not kept as the working copy has them.
    bool forgetsWorkingCopy;
};
constexpr KindTraits kinds[] = {
    {StagedBundleChange::Kind::snapshotRevert, ".revert-temp-", true, true},
    {StagedBundleChange::Kind::installation, ".install-temp-", false, false},
};

const KindTraits& traitsOf(StagedBundleChange::Kind kind) {
    for (const KindTraits& traits : kinds)
        if (traits.kind == kind)
            return traits;
    return kinds[0];
}

// The bundle's own name for each file a change may set aside or put in place.
std::vector<std::string> bundleFileNames(const VMFileLayout& layout) {
    std::vector<std::string> names(snapshotFiles.begin(), snapshotFiles.end());
    names.push_back(layout.suspendStateURL().filename().string());
    return names;
}

bool isOneOf(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether every entry of `folder` is one a change makes there: a regular file of its own of one
// of `files` or a temporary of its write, or a real folder of one of `folders`.
bool holdsOnly(const platform::OpenFolder& folder, const std::vector<std::string>& files,
               const std::vector<std::string>& folders) {
    for (const std::string& name : folder.names()) {
        const bool file = isOneOf(name, files) || isWriteTemporaryName(name);
        if (file ? !folder.holdsOwnRegularFile(name) : !(isOneOf(name, folders) && folder.openFolder(name)))
            return false;
    }
    return true;
}

// A folder that holds anything else (a link, a FIFO, a file of another name) was planted, not
// left by a change cut short: nothing in it may be put in the bundle's place.
bool isOwnChangeFolder(const VMFileLayout& layout, const WorkFolder& folder) {
    std::vector<std::string> files = bundleFileNames(layout);
    files.push_back(committedMarker);
    if (!holdsOnly(folder.folder(), files, {stagedFolder}))
        return false;
    const auto staged = folder.folder().openFolder(stagedFolder);
    return !staged ||
           holdsOnly(*staged, std::vector<std::string>(snapshotFiles.begin(), snapshotFiles.end()), {});
}

// Takes the bundle's entry `name` out of the way: first renamed aside within the bundle, which
// needs no right inside a folder, then removed as it stands. What cannot be removed now keeps a
// temporary's name, which the next reader of the bundle tries again, so nothing in a damaged
// entry can stop a change that was committed.
void dropEntry(const platform::OpenFolder& bundle, const std::string& name) {
    const std::string aside = writeTemporaryName(name);
    if (const int error = platform::renameWithoutReplacing(bundle.descriptor(), name.c_str(),
                                                           bundle.descriptor(), aside.c_str())) {
        if (error == ENOENT)
            return;
        throw FileSystemError("remove", bundle.path() / name,
                              std::error_code(error, std::generic_category()));
    }
    bundle.remove(aside);
}

// Moves `name` from `from` to the bundle over the bundle's own; a name that is gone has already
// been moved. A folder in the file's place (a damaged bundle) cannot be renamed over: it goes, as
// the change replaces whatever held the name.
void putInPlace(const platform::OpenFolder& from, const std::string& name,
                const platform::OpenFolder& bundle) {
    if (!from.entryStatus(name))
        return;
    if (const auto status = bundle.entryStatus(name); status && S_ISDIR(status->st_mode))
        dropEntry(bundle, name);
    if (::renameat(from.descriptor(), name.c_str(), bundle.descriptor(), name.c_str()) != 0)
        throw FileSystemError::fromErrno("move '" + (from.path() / name).string() + "' to",
                                         bundle.path() / name);
}

void rollForward(const VMFileLayout& layout, const KindTraits& traits, WorkFolder& folder) {
    const platform::OpenFolder bundle = openFolder(layout.bundleURL());
    // Before the disk goes in place: a start meanwhile finds no note that keeps the working copy.
    if (traits.forgetsWorkingCopy)
        if (const int error = platform::GuestDiskStore::forgetWorkingCopy(layout.diskURL()))
            throw FileSystemError("forget the working copy of", layout.diskURL(),
                                  std::error_code(error, std::generic_category()));
    if (const auto staged = folder.folder().openFolder(stagedFolder))
        for (const char* file : snapshotFiles)
            putInPlace(*staged, file, bundle);
    if (traits.dropsSavedState)
        dropEntry(bundle, layout.suspendStateURL().filename().string());
    syncFolder(bundle);
    folder.remove();
}

// A folder without the marker never touched the bundle, unless an older revert set originals
// aside in it under their own names: those go back.
void rollBack(const VMFileLayout& layout, WorkFolder& folder) {
    const platform::OpenFolder bundle = openFolder(layout.bundleURL());
    for (const std::string& original : bundleFileNames(layout))
        putInPlace(folder.folder(), original, bundle);
    syncFolder(bundle);
    folder.remove();
}

}  // namespace

StagedBundleChange::StagedBundleChange(VMFileLayout layout, Kind kind)
    : m_layout(std::move(layout)),
      m_kind(kind),
      m_folder(WorkFolder::create(m_layout.bundleURL(), traitsOf(kind).prefix)) {
    const fs::path staged = m_folder.path() / stagedFolder;
    if (::mkdirat(m_folder.folder().descriptor(), stagedFolder, 0700) != 0) {
        const auto error = FileSystemError::fromErrno("create the folder", staged);
        m_folder.remove();
        throw error;
    }
}

StagedBundleChange::~StagedBundleChange() {
    if (!m_committed)
        m_folder.remove();
}

fs::path StagedBundleChange::stagedURL(std::string_view name) const {
    return m_folder.path() / stagedFolder / name;
}

void StagedBundleChange::commit(const std::function<void()>& confirmStopped) {
    syncFolder(m_folder.path() / stagedFolder);
    // Held from the last look at the VM's lock to the end, so that no VM starts in between.
    const platform::FolderLock guard(m_layout.bundleURL());
    confirmStopped();
    writeFileAtomically(m_folder.path() / committedMarker, "");
    m_committed = true;
    rollForward(m_layout, traitsOf(m_kind), m_folder);
}

void finishInterruptedBundleChanges(const VMFileLayout& layout) {
    for (const KindTraits& traits : kinds)
        WorkFolder::forEachLeftover(layout.bundleURL(), traits.prefix, [&](WorkFolder& folder) {
            if (!isOwnChangeFolder(layout, folder))
                folder.remove();
            else if (folder.folder().entryStatus(committedMarker))
                rollForward(layout, traits, folder);
            else
                rollBack(layout, folder);
        });
}

bool isBundleChangeFolderName(std::string_view name) {
    for (const KindTraits& traits : kinds)
        if (name.starts_with(traits.prefix))
            return true;
    return false;
}

}  // namespace pelko::kit
