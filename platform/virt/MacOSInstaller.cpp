// The installation itself: lock the boot disk, check the image against the machine
// and the disk, then copy the payload chunk by chunk, counting bytes.
#include "platform/virt/MacOSInstaller.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/RestoreImageFile.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace pelko::platform {

namespace {
// One MiB: the most that is read at once, and so the most that is copied between two looks at
// cancellation.
constexpr std::size_t kChunkSize = 1 << 20;
// A real installer tells its progress a few times a second, not once per block it writes.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

VirtError installationFailed(const std::string& sentence) {
    return VirtError(VirtError::Code::installationFailed, sentence);
}

// The order of the storage devices decides. Attachments that are not disk images give a null cast
// and are passed over, as are read-only images.
std::filesystem::path bootDisk(const VirtualMachineConfiguration& configuration) {
    for (const auto& device : configuration.storageDevices()) {
        const auto* disk = dynamic_cast<const DiskImageStorageDeviceAttachment*>(device->attachment().get());
        if (disk && !disk->isReadOnly())
            return disk->url();
    }
    throw installationFailed("The virtual machine has no writable disk image to install onto.");
}

std::string errnoText() {
    return std::strerror(errno);
}

// Does the whole copy on the calling thread and reports failure by throwing. The checks come
// before the first write, so a refused installation leaves the disk's contents as they were. The
// lock and both descriptors are released by their destructors on every way out.
void installPayload(const VirtualMachineConfiguration& configuration, const std::filesystem::path& imageURL,
                    Progress& progress) {
    const std::filesystem::path diskURL = bootDisk(configuration);
    // Declared before the descriptors, so it is destroyed after them and the disk stays locked
    // until they are gone.
    const DiskImageLock lock(diskURL);

    const RestoreImageFile image = RestoreImageFile::read(imageURL);
    const auto* platform = dynamic_cast<const MacPlatformConfiguration*>(configuration.platform().get());
    // The models must be equal; a supported but different version is refused too.
    if (!platform || platform->hardwareModel() != image.spec().hardwareModel)
        throw installationFailed("The restore image '" + imageURL.string() +
                                 "' does not support the virtual machine's hardware model.");

    // Without O_CREAT or O_TRUNC a missing disk is an error, and an existing one keeps its size
    // and the bytes past the payload.
    const UniqueFd disk(::open(diskURL.c_str(), O_WRONLY | O_CLOEXEC));
    if (disk.get() < 0)
        throw installationFailed("The disk image '" + diskURL.string() +
                                 "' cannot be opened: " + errnoText() + ".");
    struct stat diskStatus {};
    if (::fstat(disk.get(), &diskStatus) != 0)
        throw installationFailed("The disk image '" + diskURL.string() +
                                 "' cannot be examined: " + errnoText() + ".");
    const std::uint64_t payloadSize = image.spec().payloadSize;
    if (std::uint64_t(diskStatus.st_size) < payloadSize)
        throw installationFailed("The disk image '" + diskURL.string() + "' is too small: the system needs " +
                                 std::to_string(payloadSize) + " bytes.");

    const UniqueFd source(::open(imageURL.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        throw installationFailed("The restore image '" + imageURL.string() +
                                 "' cannot be opened: " + errnoText() + ".");
    // Until here progress stands at 0 of the single unit it was made with.
    progress.setTotalUnitCount(std::int64_t(payloadSize));
    std::vector<char> buffer(kChunkSize);
    // The first chunk is told at once, then at most one report per interval, and always the last.
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    // A payload of 2.5 MiB takes three rounds when no read comes up short: done goes 0, 1 MiB, 2
    // MiB, 2.5 MiB.
    for (std::uint64_t done = 0; done < payloadSize;) {
        if (progress.isCancelled())
            throw VirtError(VirtError::Code::operationCancelled, "The installation was cancelled.");
        const std::size_t want = std::size_t(std::min<std::uint64_t>(kChunkSize, payloadSize - done));
        // The payload starts at payloadOffset in the image but at 0 on the disk, so the two
        // offsets differ by that amount.
        const ssize_t got = ::pread(source.get(), buffer.data(), want, off_t(image.payloadOffset() + done));
        // done has not moved, so the same range is read again after another look at cancellation.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw installationFailed("The restore image '" + imageURL.string() + "' could not be read" +
                                     (got < 0 ? ": " + errnoText() + "." : ": it ended early."));
        // pwrite may take less than it is given. If it takes 1,000,000 of 1,048,576 bytes, the
        // next call writes the remaining 48,576 right behind them.
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::pwrite(disk.get(), buffer.data() + written, std::size_t(got - written),
                                       off_t(done + std::uint64_t(written)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw installationFailed("Writing the disk image '" + diskURL.string() +
                                         "' failed: " + errnoText() + ".");
            written += n;
        }
        // Counts what was read, not what was wanted, so a short read leaves no gap.
        done += std::uint64_t(got);
        const auto now = std::chrono::steady_clock::now();
        if (!lastReport || now - *lastReport >= kProgressInterval || done == payloadSize) {
            lastReport = now;
            progress.setCompletedUnitCount(std::int64_t(done));
        }
    }
    // The last report has already gone out; success still waits until the data is flushed.
    if (::fsync(disk.get()) != 0)
        throw installationFailed("Writing the disk image '" + diskURL.string() + "' failed: " + errnoText() +
                                 ".");
}
}  // namespace

MacOSInstaller::MacOSInstaller(std::shared_ptr<VirtualMachine> virtualMachine,
                               std::filesystem::path restoreImageURL)
    : m_virtualMachine(std::move(virtualMachine)),
      m_restoreImageURL(std::move(restoreImageURL)),
      m_progress(std::make_shared<Progress>(1)) {}

void MacOSInstaller::install(Completion<void> completion) {
    const auto machine = m_virtualMachine;
    // The exchange is atomic, so of two simultaneous calls just one sees false and goes on.
    if (m_started.exchange(true)) {
        machine->queue().async([completion = std::move(completion)] {
            completion(Result<void>::failure(
                VirtError(VirtError::Code::installationFailed, "The installer has already been started.")));
        });
        return;
    }
    // The job captures the machine, URL and progress but not this, so the installer may be
    // destroyed while the copy runs.
    DispatchQueue::global(QualityOfService::userInitiated)
        .async([machine, url = m_restoreImageURL, progress = m_progress, completion = std::move(completion)] {
            // installPayload's locals are gone when this returns, so the disk is unlocked before
            // the completion is queued.
            auto result = captureResult([&] { installPayload(machine->configuration(), url, *progress); });
            machine->queue().async([completion, result = std::move(result)] { completion(result); });
        });
}

}  // namespace pelko::platform
