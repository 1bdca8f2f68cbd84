#pragma once
// The framework's entry point for everything done to VM bundles as files, over one library
// folder. Every operation is a blocking call that reads the bundle afresh and keeps nothing
// between calls; a controller is used from one thread at a time.
//
// Operations that take a VM name are the "...ForName" forms: they resolve the name with
// bundleURLForName and call the bundle-URL form.

#include "kit/bundle/InitOptions.h"
#include "kit/bundle/RuntimeSharedFolderOverride.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMListEntry.h"
#include "kit/bundle/VMStoredConfig.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::kit {

class EmbeddedVMSession;
class WindowlessVMSession;

class VMController {
public:
    static constexpr std::string_view bundleExtension = "PelkoVM";
    static constexpr std::string_view legacyBundleExtension = "PelkoVM";
    static const std::string& bundleExtensionLowercased();
    static const std::string& legacyBundleExtensionLowercased();

    // "<home>/VMs", the library folder of the applications and of quenby.
    static std::filesystem::path defaultRootDirectory();

    // No file-system access.
    explicit VMController(std::filesystem::path rootDirectory = defaultRootDirectory());

    const std::filesystem::path& currentRootDirectory() const { return m_rootDirectory; }
    void updateRootDirectory(std::filesystem::path rootDirectory) {
        m_rootDirectory = std::move(rootDirectory);
    }

    // ---- Naming (no file-system access)

    // The bundle's last component without its extension; the whole component when that is empty.
    static std::string displayName(const std::filesystem::path& bundleURL);
    // The extension, compared without case, is the bundle extension.
    static bool isSupportedBundleURL(const std::filesystem::path& url);
    // "<root>/<name>.PelkoVM".
    std::filesystem::path bundleURLForName(std::string_view name) const;
    // A terminal argument that names a bundle by path (it holds a "/", starts with "~" or has
    // the bundle extension) becomes that path, absolute and standardized; anything else is a
    // VM name in the library folder.
    std::filesystem::path bundleURLForArgument(std::string_view nameOrPath) const;

    // ---- Listing and loading

    // One bundle as a library row; a stale lock is removed on the way. VMError for a missing
    // bundle (missingBundleMessage), a folder without the bundle extension or without
    // "config.json"; reading, decoding and write-back errors pass through.
    VMListEntry loadEntry(const std::filesystem::path& bundleURL) const;
    // "VM bundle '<path>' does not exist or is not a directory."
    static std::string missingBundleMessage(const std::filesystem::path& bundle);
    // The bundles in the library folder.
    std::vector<VMListEntry> listVMs() const;
    // The visible bundles directly inside a folder, sorted; bundles that fail to load are left
    // out. A missing folder lists as empty; only a failing listing throws.
    std::vector<VMListEntry> listVMsIn(const std::filesystem::path& folder) const;
    // The given bundles, each loaded once, sorted; bundles that fail to load are left out.
    std::vector<VMListEntry> listVMsAt(const std::vector<std::filesystem::path>& bundleURLs) const;
    // loadEntry and listVMs, leaving what operations cut short left in and beside the bundles
    // (a snapshot cut short may hold a great many entries, whose removal takes long): a reader
    // shows what it read at once, and the leftovers go with the next change of the VM or with a
    // clean-up in the background (removeBundleLeftovers, removeAbandonedClones). A change cut
    // short, which the record depends on, is finished all the same.
    VMListEntry loadEntryLeavingLeftovers(const std::filesystem::path& bundleURL) const;
    std::vector<VMListEntry> listVMsLeavingLeftovers() const;

    // The bundle's record, loaded (and written back when normalizing changed it).
    VMStoredConfig storedConfig(const std::filesystem::path& bundleURL) const;
    VMStoredConfig storedConfigForName(std::string_view name) const;

    // ---- Running a VM in this process, and stopping one that another process runs
    // (VMControllerRun.cpp, VMControllerStop.cpp). Progress lines go to `out`.

    // Checks the bundle, loads its record (storing a new MAC address when it has none), refuses
    // a VM whose lock names a live process and removes a stale lock; then builds the session,
    // unstarted. The session takes the lock when it starts.
    std::unique_ptr<WindowlessVMSession> makeWindowlessSession(
        const std::filesystem::path& bundleURL, bool headless,
        const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const;
    // The windowed sessions come with the kit's widgets library (PelkoVMKitWidgets,
    // kit/widgets/VMControllerEmbedded.cpp), which a program that makes them links.
    std::unique_ptr<EmbeddedVMSession> makeEmbeddedSession(
        const std::filesystem::path& bundleURL,
        const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const;
    std::unique_ptr<EmbeddedVMSession> makeEmbeddedSessionForName(
        std::string_view name, const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const;

    // Boots the VM in this process and returns when it has stopped: the guest shut down, or
    // SIGINT or SIGTERM asked it to. Blocks the calling thread, which must not be the main
    // thread, while the main queue is serviced. Refuses a suspended VM. From the first call
    // on, SIGINT and SIGTERM no longer end the process.
    void startVM(const std::filesystem::path& bundleURL, bool headless,
                 const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder,
                 std::ostream& out) const;
    // The same from the saved state; a VM that is not suspended is started instead.
    void resumeVM(const std::filesystem::path& bundleURL, bool headless,
                  const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder,
                  std::ostream& out) const;
    // Sends SIGTERM to the process named by the lock and, when it has not ended after `timeout`
    // seconds, SIGKILL; the lock is then deleted whatever the process does. VMError for a missing
    // bundle, for a process that may not be signalled (whose lock stays), for one that had to be
    // killed, and when the disk lacks some of the guest's files.
    void stopVM(const std::filesystem::path& bundleURL, double timeout, std::ostream& out) const;
    void stopVMForName(std::string_view name, double timeout, std::ostream& out) const;

    // ---- Terminal-style interface (progress and reports as lines on `out`)

    // Name, bundle, state, resources, restore image, legacy shared folder and installation, then
    // each working copy a start set aside that the bundle holds, and why where that is known.
    // A stale lock is removed on the way; what operations cut short left stays, as for
    // listVMsLeavingLeftovers.
    void status(const std::filesystem::path& bundleURL, std::ostream& out) const;
    void statusForName(std::string_view name, std::ostream& out) const;

    // ---- Renaming, cloning, trashing, snapshots and the saved state
    // (VMControllerRename.cpp, VMControllerClone.cpp, VMControllerTrash.cpp,
    // VMControllerSnapshots.cpp). Refusals are VMError sentences; file-system errors pass through.

    // Moves the stopped VM's bundle to "<new name>.<its extension>" beside it, and its helper
    // copy to the new name inside it; "config.json" is untouched. Returns the new bundle URL.
    std::filesystem::path renameVM(const std::filesystem::path& bundleURL, std::string_view newName) const;
    // A new VM beside an installed, stopped one: disk and machine files cloned copy-on-write
    // (refused where the volume cannot), a new machine identifier and MAC address, a fresh
    // record. Any failure once the new bundle exists removes it. Returns the clone's URL. The disk
    // is first brought up to the guest's newest state (StoppedVMDisk); when it cannot hold all of
    // the working copy, the clone is made all the same and LeftOutOfCopyError says what it lacks.
    std::filesystem::path cloneVM(const std::filesystem::path& bundleURL, std::string_view newName) const;
    // Into the user's Trash, a stale lock with it; a VM that runs is refused.
    void moveVMToTrash(const std::filesystem::path& bundleURL) const;
    void moveVMToTrashForName(std::string_view name) const;

    // `subcommand` "create", "revert" or "delete" on "Snapshots/<snapshotName>/"; the success
    // line goes to `out`. A revert that fails puts the bundle's files back before it throws.
    // Create and revert first bring the disk up to the guest's newest state (StoppedVMDisk): a
    // snapshot made without what the disk cannot hold of the working copy throws
    // LeftOutOfCopyError after its line, and a revert names on `out` what of the working copy it
    // drops before it goes on. `dropping` gets that sentence too (unescaped), for a caller that
    // shows it elsewhere than on a terminal.
    void snapshot(const std::filesystem::path& bundleURL, std::string_view subcommand,
                  const std::string& snapshotName, std::ostream& out,
                  const std::function<void(const std::string& sentence)>& dropping = {}) const;
    void snapshotForName(std::string_view name, std::string_view subcommand, const std::string& snapshotName,
                         std::ostream& out) const;
    // The snapshot names, one line each, or "No snapshots.".
    void snapshotList(const std::filesystem::path& bundleURL, std::ostream& out) const;
    // Folders in "Snapshots" that are not hidden, in code-point order.
    std::vector<std::string> snapshotListNames(const std::filesystem::path& bundleURL) const;
    // Deletes "suspend.vzvmsave" and clears the suspended flag, so the next start boots fresh.
    void discardSuspend(const std::filesystem::path& bundleURL, std::ostream& out) const;
    void discardSuspendForName(std::string_view name, std::ostream& out) const;

    // ---- Creating, editing and installing (VMControllerCreate.cpp, VMControllerSettings.cpp,
    // VMControllerInstall.cpp)

    // Makes a new bundle from a macOS restore image: machine files, an empty sparse "disk.img"
    // of the full size, "Snapshots" and a first "config.json" (not installed, a new locally
    // administered MAC address); prints four lines on `out`. A URL without extension gets
    // ".PelkoVM". VMError with one sentence for each refusal; a failure after the bundle
    // folder was made removes the folder (and the parents it made) again, so the name stays
    // free.
    void initVM(const std::filesystem::path& bundleURL, const std::optional<std::string>& preferredName,
                const InitOptions& options, std::ostream& out) const;
    void initVMForName(std::string_view name, const InitOptions& options, std::ostream& out) const;

    // Changes the CPU count, memory, shared folders and port forwards of a stopped VM and
    // clears the legacy single shared folder. Blank folder paths and forwards with a zero port
    // are dropped; a live lock, a missing folder or a repeated host port refuses and leaves
    // "config.json" as it was.
    void updateVMSettings(const std::filesystem::path& bundleURL, std::int64_t cpus, std::uint64_t memoryGiB,
                          const std::vector<SharedFolderConfig>& sharedFolders,
                          const std::vector<PortForwardConfig>& portForwards) const;
    // The same, keeping the stored port forwards.
    void updateVMSettings(const std::filesystem::path& bundleURL, std::int64_t cpus, std::uint64_t memoryGiB,
                          const std::vector<SharedFolderConfig>& sharedFolders) const;
    // The older form: edits the legacy single shared folder (absent or blank clears it) and
    // leaves the list and the forwards alone.
    void updateVMSettings(const std::filesystem::path& bundleURL, std::int64_t cpus, std::uint64_t memoryGiB,
                          const std::optional<std::string>& sharedFolderPath,
                          bool sharedFolderWritable) const;
    void updateVMSettingsForName(std::string_view name, std::int64_t cpus, std::uint64_t memoryGiB,
                                 const std::optional<std::string>& sharedFolderPath,
                                 bool sharedFolderWritable) const;

    // (fraction completed 0.0 to 1.0, the progress's description); called on the installer's
    // thread, so it must be safe to call from any thread.
    using InstallProgressHandler = std::function<void(double, std::optional<std::string>)>;

    // Installs macOS from the bundle's restore image into "disk.img" and records the installed
    // build and version; blocks until the installer has finished. Refuses while a live process
    // holds the bundle's lock, and holds that lock itself for the whole run ("embedded:" and this
    // process; the terminal form as the outside tool), so the VM counts as running meanwhile. The
    // installer's error passes through; the record is marked installed only on success.
    void installVMWithProgress(const std::filesystem::path& bundleURL,
                               InstallProgressHandler progressHandler) const;
    // The terminal form: progress, outcome and reminders as lines on `out`, the serial console
    // on this process's standard input and output. An installer failure is a failure.
    void installVM(const std::filesystem::path& bundleURL, std::ostream& out) const;
    void installVMForName(std::string_view name, std::ostream& out) const;

private:
    // The existence check that bundle operations start with: the URL, unchanged, must be a
    // directory, else VMError "VM bundle '<path>' does not exist.".
    VMFileLayout layoutForExistingBundle(const std::filesystem::path& bundleURL) const;
    // What both session kinds are made from, after the bundle check: the VM's name and record.
    struct SessionInputs {
        std::string name;
        VMStoredConfig config;
    };
    static SessionInputs prepareSession(const VMFileLayout& layout, const std::filesystem::path& bundleURL);
    enum class Leftovers { removeFirst, leave };
    VMListEntry readEntry(const std::filesystem::path& bundleURL, Leftovers leftovers) const;
    std::vector<VMListEntry> listFolder(const std::filesystem::path& folder, Leftovers leftovers) const;
    // Library order: names case-insensitively by the locale, then bundle paths; stable.
    static std::vector<VMListEntry> sortEntries(std::vector<VMListEntry> entries);

    std::filesystem::path m_rootDirectory;
};

}  // namespace pelko::kit
