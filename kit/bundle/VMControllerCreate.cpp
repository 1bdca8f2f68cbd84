// Creating a VM bundle from a macOS restore image. The bundle folder is made exclusively and
// removed again when a later step fails, so a failed create never blocks the name and never
// touches a bundle that another process made.
#include "kit/bundle/VMController.h"

#include "kit/bundle/EnclosingBundle.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/RestoreImageDiscovery.h"
#include "kit/bundle/RestoreImageLoading.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMNameRule.h"
#include "kit/bundle/WhitespaceTrimming.h"
#include "platform/files/UniqueFd.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/MACAddress.h"
#include "platform/virt/MacAuxiliaryStorage.h"
#include "platform/virt/MacMachineIdentifier.h"
#include "platform/virt/VirtualMachine.h"
#include "platform/virt/VirtualMachineConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
// Sizes from this many GiB on have no byte count in 64 bits.
constexpr std::uint64_t kTooManyGiB = 1ULL << 34;

// A missing or unreadable path gives false instead of an exception, so the callers can throw their
// own sentence. Links are followed, so a link to a folder counts as one.
bool isDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The bundle folder and the missing parents made for it; removed again unless kept.
class NewBundleFolder {
public:
    // Walks up from the bundle and notes each parent that is missing, until one exists. With only
    // /data present, /data/x/y/Dev.PelkoVM records /data/x/y and then /data/x. symlink_status does
    // not follow links, so a dangling link counts as present and ends the walk.
    explicit NewBundleFolder(const fs::path& bundle) : m_bundle(bundle) {
        std::error_code error;
        for (fs::path parent = bundle.parent_path(); !parent.empty() && parent != parent.root_path() &&
                                                     !fs::exists(fs::symlink_status(parent, error));
             parent = parent.parent_path())
            m_createdParents.push_back(parent);
        if (!m_createdParents.empty()) {
            fs::create_directories(bundle.parent_path(), error);
            if (error) {
                // A destructor does not run for an object whose constructor throws, so the
                // constructor has to undo its own work.
                removeCreatedParents();
                throw FileSystemError("create the folder", bundle.parent_path(), error);
            }
        }
        // Private: the disk holds the guest's data, and the library folder is often readable by
        // everyone.
        if (::mkdir(bundle.c_str(), 0700) != 0) {
            // Saved at once, because removing the parents makes further system calls that may
            // overwrite errno.
            const int reason = errno;
            removeCreatedParents();
            // mkdir tests and creates in one step, so this is what decides when two processes want
            // the same name. Since the constructor throws here, the destructor never runs and the
            // other process's bundle is not deleted.
            if (reason == EEXIST)
                throw VMError("Bundle " + bundle.string() + " already exists.");
            throw FileSystemError("create the folder", bundle,
                                  std::error_code(reason, std::generic_category()));
        }
    }
    // Undoes the whole bundle when an exception leaves initVM before keep is called. The calls
    // take an error code because a throw during unwinding would end the program.
    ~NewBundleFolder() {
        if (m_kept)
            return;
        std::error_code error;
        fs::remove_all(m_bundle, error);
        removeCreatedParents();
    }
    // Two objects for one folder would each try to remove it, even if the other had been kept.
    NewBundleFolder(const NewBundleFolder&) = delete;
    NewBundleFolder& operator=(const NewBundleFolder&) = delete;

    void keep() { m_kept = true; }

private:
    // Deepest first, and only while empty: another process may have put something there.
    void removeCreatedParents() {
        // remove refuses a folder that is not empty. The walk then stops, since the parents above
        // still contain that folder and could not be removed either.
        std::error_code error;
        for (const fs::path& parent : m_createdParents)
            if (!fs::remove(parent, error))
                return;
    }

    fs::path m_bundle;
    // In the order of the walk, deepest first, which is the order removal needs.
    std::vector<fs::path> m_createdParents;
    bool m_kept = false;
};

// An empty file whose length is the disk size: no block is written, so it takes no room.
void createSparseDisk(const fs::path& url, std::uint64_t bytes) {
    // O_EXCL makes the call fail if anything is already at the path, a link included, so an
    // existing file is never resized.
    platform::UniqueFd disk(::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!disk)
        throw VMError("Failed to create disk image at " + url.string() + ".");
    // Extending a file this way leaves a hole that reads as zeros. off_t is signed, so from 2^33
    // GiB on the byte count turns negative, and ftruncate reports an error instead of setting a
    // size.
    if (::ftruncate(disk.get(), off_t(bytes)) != 0)
        throw FileSystemError::fromErrno("set the size of", url);
    // Closed by hand because a close may report an error that would be lost in a destructor.
    if (disk.close() != 0)
        throw FileSystemError::fromErrno("close", url);
}

}  // namespace

// Checks the host, path and name first, while nothing is on disk. NewBundleFolder then claims the
// name, and the remaining checks and writes run under its protection: whatever throws before keep
// takes the bundle and its newly made parents away again. New steps that can fail belong before
// keep.
void VMController::initVM(const fs::path& bundleURL, const std::optional<std::string>& preferredName,
                          const InitOptions& options, std::ostream& out) const {
    if (!platform::VirtualMachine::isSupported())
        throw VMError(
            "Virtualization is not supported on this host. Ensure you are on Apple Silicon and "
            "virtualization is "
            "enabled.");

    std::string bundlePath = standardizedPath(bundleURL.string());
    // A path without an extension gets the standard one, so Plain becomes Plain.PelkoVM. A
    // supported extension stays as written, and another one is refused.
    if (pathExtension(bundlePath).empty())
        bundlePath += "." + std::string(bundleExtension);
    else if (!isSupportedBundleURL(bundlePath))
        throw VMError("Bundle path must end with .PelkoVM (or legacy .PelkoVM).");

    // The bundle's own name passes the rule a rename would apply: no "." or "..", which would
    // hide the bundle, no ":" or backslash, and no blanks around it, which no later lookup by name
    // would find.
    const std::string fileName = validatedVMName(displayName(bundlePath));
    // The path is built again from the checked name, because the rule may have trimmed it. The
    // checks below and the folder must use this path and not the one passed in.
    bundlePath = siblingBundleURL(bundlePath, fileName).string();
    refuseBundleInsideBundle(bundlePath);

    // The preferred name is only printed; it is not stored in the config, and the bundle's file
    // name stays the VM's name. A blank one falls back to the file name.
    std::string name = preferredName ? trimmingWhitespaceAndNewlines(*preferredName) : std::string();
    if (name.empty())
        name = fileName;

    std::error_code error;
    // Gives the refusal before any folder is made. Links are not followed, so a dangling one takes
    // the name too. Another process can still create the path after this, which the mkdir in
    // NewBundleFolder catches.
    if (fs::exists(fs::symlink_status(bundlePath, error)))
        throw VMError("Bundle " + bundlePath + " already exists.");

    const VMFileLayout layout(bundlePath);
    NewBundleFolder folder(bundlePath);

    const fs::path imageURL = discoverRestoreImage(options.restoreImagePath);
    const auto image = loadRestoreImage(imageURL);
    const auto requirements = image->mostFeaturefulSupportedConfiguration();
    if (!requirements)
        throw VMError("Restore image " + imageURL.string() +
                      " does not offer a supported configuration on this host.");
    const platform::MacHardwareModel& hardwareModel = requirements->hardwareModel();
    if (!hardwareModel.isSupported())
        throw VMError("Hardware model " + hardwareModel.description() +
                      " from restore image is not supported on this host.");

    // The image and the platform each set a lower limit, and the higher of the two applies.
    const std::int64_t minimumCPUs =
        std::max<std::int64_t>(requirements->minimumSupportedCPUCount(),
                               platform::VirtualMachineConfiguration::minimumAllowedCPUCount());
    if (options.cpus < minimumCPUs)
        throw VMError("CPU count " + std::to_string(options.cpus) + " is below minimum required " +
                      std::to_string(minimumCPUs) + ".");

    const std::uint64_t minimumMemory =
        std::max(requirements->minimumSupportedMemorySize(),
                 platform::VirtualMachineConfiguration::minimumAllowedMemorySize());
    // Must come before the multiplication below: 2^34 GiB times 2^30 is 2^64, which wraps to 0 in
    // 64 bits.
    if (options.memoryGiB >= kTooManyGiB)
        throw VMError("Memory " + std::to_string(options.memoryGiB) + " GiB is too large.");
    // The division rounds down, so a minimum of 1.5 GiB is shown as 1 GiB while the comparison
    // itself is made in bytes.
    if (options.memoryGiB * kGiB < minimumMemory)
        throw VMError("Memory " + std::to_string(options.memoryGiB) + " GiB is below minimum required " +
                      std::to_string(minimumMemory / kGiB) + " GiB.");

    if (options.diskGiB < 20)
        throw VMError("Disk size must be at least 20 GiB.");
    // Keeps the two products of diskGiB and kGiB further down, for the file and for the config,
    // from wrapping.
    if (options.diskGiB >= kTooManyGiB)
        throw VMError("Disk size " + std::to_string(options.diskGiB) + " GiB is too large.");

    // Made anew for this bundle, while the hardware model comes from the image. Both are written
    // out so that later starts see the same machine.
    const platform::MacMachineIdentifier machineIdentifier;
    writeData(hardwareModel.dataRepresentation(), layout.hardwareModelURL());
    writeData(machineIdentifier.dataRepresentation(), layout.machineIdentifierURL());
    // Errors of the platform are turned into a VMError, keeping their text after a sentence that
    // says which step failed.
    try {
        platform::MacAuxiliaryStorage::create(
            layout.auxiliaryStorageURL(), hardwareModel,
            platform::MacAuxiliaryStorage::InitializationOptions::allowOverwrite);
    } catch (const std::exception& failure) {
        throw VMError(std::string("Failed to create auxiliary storage: ") + failure.what());
    }
    createSparseDisk(layout.diskURL(), options.diskGiB * kGiB);

    // Checked when the machine files already exist; a refusal here relies on the folder's
    // destructor to remove them. The standardised path is both stored and named in the message.
    std::optional<std::string> legacyFolder;
    if (options.sharedFolderPath) {
        legacyFolder = standardizedAbsolutePath(*options.sharedFolderPath);
        if (!isDirectory(*legacyFolder))
            throw VMError("Shared folder path " + *legacyFolder + " does not exist or is not a directory.");
    }
    std::vector<SharedFolderConfig> sharedFolders;
    for (const auto& shared : options.sharedFolders) {
        const std::string path = standardizedAbsolutePath(shared.path);
        // The message shows the path as the user gave it, although the standardised one was tested
        // and is the one stored.
        if (!isDirectory(path))
            throw VMError("Shared folder path " + shared.path + " does not exist or is not a directory.");
        sharedFolders.push_back({shared.id, path, shared.readOnly});
    }

    layout.makeSnapshotsDirectory();

    const Date now = currentDate();
    // One point in time serves for both dates. The installed flag starts out false, and cloneVM
    // refuses the bundle while it stays so.
    const VMStoredConfig config{
        .version = 1,
        .createdAt = now,
        .modifiedAt = now,
        .cpus = options.cpus,
        .memoryBytes = options.memoryGiB * kGiB,
        .diskBytes = options.diskGiB * kGiB,
        .restoreImagePath = imageURL.string(),
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .sharedFolderPath = legacyFolder,
        .sharedFolderReadOnly = !options.sharedFolderWritable,
        .sharedFolders = sharedFolders,
        .installed = false,
        .isSuspended = false,
        .macAddress = platform::MACAddress::randomLocallyAdministered().string(),
        .networkConfig = options.networkConfig,
    };
    VMConfigStore(layout).save(config);
    // From here on the bundle stays, so a failure while printing no longer costs the VM.
    folder.keep();

    using platform::terminalSafeText;
    out << "Initialized macOS VM '" << terminalSafeText(name) << "' at " << terminalSafeText(bundlePath)
        << ".\n";
    out << "Restore image: " << terminalSafeText(imageURL.string()) << "\n";
    out << "Hardware model saved to " << terminalSafeText(layout.hardwareModelURL().string()) << "\n";
    out << "Disk size: " << options.diskGiB << " GiB, Memory: " << options.memoryGiB
        << " GiB, vCPUs: " << options.cpus << "\n";
    out.flush();
}

// The name goes in twice, for the path and for the printed line. Each is trimmed on its own in
// initVM, so both agree even for a padded name.
void VMController::initVMForName(std::string_view name, const InitOptions& options, std::ostream& out) const {
    initVM(bundleURLForName(name), std::string(name), options, out);
}

}  // namespace pelko::kit
