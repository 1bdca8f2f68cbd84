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

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelko::guest {

namespace {

constexpr std::size_t sliceBytes = 1024 * 1024;

// The most a file that tells no size (a /proc file, whose size reads 0 whatever it holds) is
// read to, so that one that never ends is refused rather than copied until the disk is full.
constexpr std::uint64_t unsizedFileLimit = std::uint64_t(64) << 20;

GuestError cannotBeRead(const std::filesystem::path& hostFile, int error) {
    const std::string sentence =
        "The host file " + hostFile.string() + " cannot be read: " + std::strerror(error) + ".";
    return error == EACCES || error == EPERM ? GuestError::forbidden(sentence)
                                             : GuestError::internal(sentence);
}

// The file held open, once it is known to be a regular file, with the refusal naming its cause.
// Opened without waiting, as it stands then, and judged by what was opened: a FIFO under the name
// would hold the open until a writer came, and a look before the open could be of another entry.
platform::UniqueFd openRegularFile(const std::filesystem::path& hostFile) {
    platform::UniqueFd source(::open(hostFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source && (errno == ENOENT || errno == ENOTDIR))
        throw GuestError::notFound("The host file " + hostFile.string() + " does not exist.");
    // What a socket, or a device with nothing behind it, answers to an open.
    if (!source && (errno == ENXIO || errno == ENODEV))
        throw GuestError("The host file " + hostFile.string() + " is not a regular file.");
    if (!source)
        throw cannotBeRead(hostFile, errno);
    struct stat status {};
    if (::fstat(source.get(), &status) != 0)
        throw cannotBeRead(hostFile, errno);
    if (S_ISDIR(status.st_mode))
        throw GuestError("The host file " + hostFile.string() + " is a folder.");
    if (!S_ISREG(status.st_mode))
        throw GuestError("The host file " + hostFile.string() + " is not a regular file.");
    return source;
}

}  // namespace

std::string HostFileCopy::toDesktop(const GuestFileSystem& files, const std::filesystem::path& hostFile,
                                    const std::function<bool()>& stopped) {
    const platform::UniqueFd source = openRegularFile(hostFile);
    struct stat status {};
    if (::fstat(source.get(), &status) != 0)
        throw cannotBeRead(hostFile, errno);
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
            // A file that tells no size is read to its end, one slice past the limit at most (whole
            // slices: a /proc file may refuse a read of a few bytes).
            const bool sized = status.st_size > 0;
            const std::uint64_t length =
                sized ? std::uint64_t(status.st_size) : unsizedFileLimit + sliceBytes;
            std::uint64_t copied = 0;
            try {
                copied = platform::copyDataRange(
                    source.get(), 0, copy, 0, length, buffer, [&](std::string_view, std::uint64_t) {
                        if (stopped && stopped())
                            throw GuestError::internal(
                                "The guest shut down while the file was being copied.");
                    });
            } catch (const platform::DataCopyError& error) {
                if (error.side() == platform::DataCopyError::Side::read)
                    throw cannotBeRead(hostFile, error.error());
                throw GuestError::internal("The file could not be copied into the guest: " +
                                           std::string(std::strerror(error.error())) + ".");
            }
            if (!sized && copied > unsizedFileLimit)
                throw GuestError("The host file " + hostFile.string() +
                                 " tells no size and holds more than " +
                                 std::to_string(unsizedFileLimit >> 20) + " MiB.");
            ::fchmod(copy, status.st_mode & 07777);
        });
    return files.guestPathOf(location.host / placed);
}

}  // namespace pelko::guest
