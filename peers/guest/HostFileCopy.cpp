// The copy goes a slice at a time, so that a stop that cannot wait for a large file ends it
// between two slices rather than after the stop's last look at the disk.
#include "peers/guest/HostFileCopy.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/WholeFilePlacement.h"
#include "platform/files/DataCopy.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace pelko::guest {

namespace {

constexpr std::size_t sliceBytes = 1024 * 1024;

}  // namespace

std::string HostFileCopy::toDesktop(const GuestFileSystem& files, const std::filesystem::path& hostFile,
                                    const std::function<bool()>& stopped) {
    // Without waiting: a FIFO under the name would hold the open until a writer came.
    const platform::UniqueFd source(::open(hostFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!source || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw GuestError::notFound("The host file " + hostFile.string() + " does not exist.");
    // Resolved as any guest path, so that a Desktop that is a link never leads the copy elsewhere.
    const std::string desktop = files.home() + "/Desktop";
    const auto location = files.resolveWritable(desktop);
    const auto anchor = files.anchor(location);
    const platform::WideningNotes widening = files.widening(anchor);
    platform::OpenFolderChain chain(anchor.folder, S_IRWXU, {}, widening);
    const platform::OpenFolder* folder = chain.makeFolders(
        anchor.relative, 0777, [](const std::string&, const struct stat&) { return false; });
    if (!folder)
        throw GuestError::internal("The folder " + desktop + " cannot be made.");
    const std::string placed = WholeFilePlacement::place(
        *folder, widening.within(anchor.relative), hostFile.filename().string(), desktop, [&](int copy) {
            std::vector<char> buffer(sliceBytes);
            try {
                platform::copyDataRange(source.get(), 0, copy, 0, std::uint64_t(status.st_size), buffer,
                                        [&](std::string_view, std::uint64_t) {
                                            if (stopped && stopped())
                                                throw GuestError::internal(
                                                    "The guest shut down while the file was being copied.");
                                        });
            } catch (const platform::DataCopyError& error) {
                if (error.side() == platform::DataCopyError::Side::read)
                    throw GuestError::internal("The host file " + hostFile.string() +
                                               " cannot be read: " + std::strerror(error.error()) + ".");
                throw GuestError::internal("The file could not be copied into the guest: " +
                                           std::string(std::strerror(error.error())) + ".");
            }
            ::fchmod(copy, status.st_mode & 07777);
        });
    return files.guestPathOf(location.host / placed);
}

}  // namespace pelko::guest
