// Installing macOS into a bundle's disk: the installer runs on a queue of its own while the
// calling thread waits, and the record is marked installed only when the installer succeeded
// and its progress reached the end. The installer writes a copy of the disk staged beside it,
// which takes the disk's place together with the record that says so (StagedBundleChange): an
// installation cut short at any moment leaves the bundle's disk and record as they were.
#include "kit/bundle/VMController.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/RestoreImageLoading.h"
#include "kit/bundle/StagedBundleChange.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMConfigurationBuilder.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/FileCopier.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/MacOSInstaller.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtualMachine.h"

#include <unistd.h>

#include <memory>
#include <mutex>

namespace pelko::kit {

namespace fs = std::filesystem;
using namespace pelko::platform;

namespace {

std::string versionText(const OperatingSystemVersion& version) {
    return std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion) + "." +
           std::to_string(version.patchVersion);
}

// The bundle's disk, kept from machines until its installed copy has replaced it; its refusal (a
// machine has it, or it is no regular file) ends the installation as the installer's own would.
std::unique_ptr<DiskImageLock> lockBundleDisk(const fs::path& disk, std::ostream* out) {
    try {
        return std::make_unique<DiskImageLock>(disk);
    } catch (const VirtError& error) {
        if (!out)
            throw;
        *out << "Installation failed: " << terminalSafeText(error.what()) << std::endl;
        throw VMError("Installation did not complete.");
    }
}

// With `out` this is the terminal form, which prints its progress there instead of reporting it
// to the handler.
void install(const VMFileLayout& layout, const std::string& name,
             const VMController::InstallProgressHandler& progressHandler, std::ostream* out) {
    const bool terminal = out != nullptr;
    requireRegularMachineFiles(layout);
    // The install holds the bundle's lock from before the record is read until after it is saved,
    // as a running VM does: rename, clone, trash, revert, settings and start all refuse meanwhile,
    // so none of them can move the disk away from the installer or lose its final save.
    const VMLockOwner owner = terminal ? VMLockOwner::cli(::getpid()) : VMLockOwner::embedded(::getpid());
    if (claimVMLock(owner, layout.pidFileURL()))
        throw VMError("VM '" + name + "' appears to be running. Stop it before installing.");
    const HeldVMLock held(layout.pidFileURL());

    // The read settles what an installation cut short left behind.
    VMStoredConfig config = VMConfigStore(layout).load();

    const fs::path imageURL = config.restoreImagePath;
    const auto image = loadRestoreImage(imageURL);
    const auto diskLock = lockBundleDisk(layout.diskURL(), out);
    StagedBundleChange change(layout, StagedBundleChange::Kind::installation);
    const fs::path stagedDisk = change.stagedURL("disk.img");
    try {
        // Not flushed here: the installer flushes the whole disk once its last byte is written. A
        // file only: whatever was swapped into the disk's place since it was checked (a link, a
        // folder nested deep) is refused, never followed or walked.
        platform::copyFile(layout.diskURL(), stagedDisk);
    } catch (const fs::filesystem_error& failure) {
        throw FileSystemError("copy '" + layout.diskURL().string() + "' to", stagedDisk, failure.code());
    }
    VMConfigurationBuilder builder(layout, config);
    builder.setBootDiskURL(stagedDisk);
    const auto configuration = builder.makeConfiguration(false, terminal, std::nullopt);

    const auto queue = DispatchQueue::makeSerial((terminal ? "quenby.install." : "pelkovm.install.") + name);
    const auto machine = std::make_shared<VirtualMachine>(configuration, queue);
    const auto installer = queue->sync([&] { return std::make_shared<MacOSInstaller>(machine, imageURL); });
    const auto progress = installer->progress();

    // Progress lines come from the installer's thread, the outcome line from the machine's queue.
    const auto outputMutex = std::make_shared<std::mutex>();
    auto observation = progress->observeFractionCompleted([&, progress, outputMutex](double fraction) {
        if (!terminal) {
            progressHandler(fraction, progress->localizedDescription());
            return;
        }
        const std::lock_guard lock(*outputMutex);
        *out << "Install progress: " << progress->localizedDescription() << std::endl;
    });

    // Shared with the completion, which may still be returning from leave() after the wait ends.
    struct Outcome {
        DispatchGroup group;
        std::exception_ptr error;
    };
    const auto outcome = std::make_shared<Outcome>();
    outcome->group.enter();
    queue->async([installer, outcome, outputMutex, out] {
        installer->install([outcome, outputMutex, out](Result<void> result) {
            outcome->error = result.error();
            if (out) {
                const std::lock_guard lock(*outputMutex);
                if (result.ok())
                    *out << "Installation completed successfully." << std::endl;
                else
                    *out << "Installation failed: " << terminalSafeText(result.errorMessage()) << std::endl;
            }
            outcome->group.leave();
        });
    });
    outcome->group.wait();
    observation->invalidate();

    if (!terminal && outcome->error)
        std::rethrow_exception(outcome->error);
    if (progress->isCancelled())
        throw VMError("Installation cancelled.");
    if (progress->completedUnitCount() < progress->totalUnitCount())
        throw VMError("Installation did not complete.");
    // A failure after the last byte (the disk not synced, say) is still a failure.
    if (outcome->error)
        std::rethrow_exception(outcome->error);

    config.installed = true;
    config.lastInstallBuild = image->buildVersion();
    config.lastInstallVersion = versionText(image->operatingSystemVersion());
    config.lastInstallDate = currentDate();
    config.modifiedAt = currentDate();
    config.normalize(layout);
    writeFileAtomically(change.stagedURL("config.json"), config.encodeJSON());
    change.commit([] {});

    if (out) {
        *out << "Metadata updated for " << terminalSafeText(name)
             << ". Consider enabling Remote Login (SSH) inside the guest for headless workflows.\n";
        *out << "Reminder: Apple's EULA requires macOS guests to run on Apple-branded hardware.\n";
        out->flush();
    }
}

}  // namespace

void VMController::installVMWithProgress(const fs::path& bundleURL,
                                         InstallProgressHandler progressHandler) const {
    if (!progressHandler)
        progressHandler = [](double, std::optional<std::string>) {};
    install(layoutForExistingBundle(bundleURL), displayName(bundleURL), progressHandler, nullptr);
}

void VMController::installVM(const fs::path& bundleURL, std::ostream& out) const {
    install(layoutForExistingBundle(bundleURL), displayName(bundleURL), nullptr, &out);
}

void VMController::installVMForName(std::string_view name, std::ostream& out) const {
    installVM(bundleURLForName(name), out);
}

}  // namespace pelko::kit
