// flock locks belong to an open file description, so a second open of the same
// image conflicts even inside one process, as a second machine there must.
#include "platform/virt/DiskImageLock.h"

#include "platform/files/RegularFileReader.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace pelko::platform {

DiskImageLock::DiskImageLock(std::filesystem::path url, std::chrono::milliseconds patience)
    : m_url(std::move(url)) {
    try {
        // Never waits on a FIFO in the disk's place, and never locks (for a machine that then
        // writes it) a file elsewhere that a link in its place leads to.
        m_fd = RegularFileReader::open(m_url, O_RDONLY | O_NOFOLLOW, std::numeric_limits<std::size_t>::max());
    } catch (const RegularFileError& error) {
        throw VirtError(VirtError::Code::invalidDiskImage,
                        "The disk image '" + m_url.string() + "' cannot be opened: " + error.reason() + ".");
    }
    // A holder that is on its way out (a machine's warden ending the guest's programs) is tried
    // again every 50 ms for as long as the caller is patient.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int result;
    while ((result = ::flock(m_fd.get(), LOCK_EX | LOCK_NB)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (result != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            throw VirtError(VirtError::Code::diskImageInUse,
                            "The disk image '" + m_url.string() + "' is in use by another virtual machine.");
        throw VirtError(
            VirtError::Code::invalidDiskImage,
            "The disk image '" + m_url.string() + "' cannot be locked: " + std::strerror(error) + ".");
    }
}

}  // namespace pelko::platform
