// Every step after the commit is a rename within the bundle, so finishing a change costs no copy
// and can be repeated from any point: a staged file that is gone has already been put in place.
#include "kit/bundle/StagedBundleChange.h"

#include "kit/bundle/BundleFolderLock.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"

#include <stdio.h>
#include <sys/stat.h>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

constexpr const char* committedMarker = "committed";
constexpr const char* stagedFolder = "staged";

struct KindTraits {
    StagedBundleChange::Kind kind;
    const char* prefix;
    bool dropsSavedState;  // no saved state survives a revert
};
constexpr KindTraits kinds[] = {
    {StagedBundleChange::Kind::snapshotRevert, ".revert-temp-", true},
    {StagedBundleChange::Kind::installation, ".install-temp-", false},
};

const KindTraits& traitsOf(StagedBundleChange::Kind kind) {
    for (const KindTraits& traits : kinds)
        if (traits.kind == kind)
            return traits;
    return kinds[0];
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void replace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw FileSystemError::fromErrno("move '" + from.string() + "' to", to);
}

void rollForward(const VMFileLayout& layout, const KindTraits& traits, WorkFolder& folder) {
    const fs::path staged = folder.path() / stagedFolder;
    for (const char* file : snapshotFiles)
        if (itemExists(staged / file))
            replace(staged / file, layout.bundleURL() / file);
    if (traits.dropsSavedState) {
        std::error_code error;
        fs::remove(layout.suspendStateURL(), error);
        if (error)
            throw FileSystemError("remove", layout.suspendStateURL(), error);
    }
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

StagedBundleChange::StagedBundleChange(VMFileLayout layout, Kind kind)
    : m_layout(std::move(layout)),
      m_kind(kind),
      m_folder(WorkFolder::create(m_layout.bundleURL(), traitsOf(kind).prefix)) {
    const fs::path staged = m_folder.path() / stagedFolder;
    if (::mkdir(staged.c_str(), 0777) != 0) {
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
    const BundleFolderLock guard(m_layout.bundleURL());
    confirmStopped();
    writeFileAtomically(m_folder.path() / committedMarker, "");
    m_committed = true;
    rollForward(m_layout, traitsOf(m_kind), m_folder);
}

void finishInterruptedBundleChanges(const VMFileLayout& layout) {
    for (const KindTraits& traits : kinds)
        WorkFolder::forEachLeftover(layout.bundleURL(), traits.prefix, [&](WorkFolder& folder) {
            if (itemExists(folder.path() / committedMarker))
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
