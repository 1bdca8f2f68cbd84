// Opening the disk image once to prove it is usable in the asked mode.
#include "platform/virt/DiskImageStorageDeviceAttachment.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

DiskImageStorageDeviceAttachment::DiskImageStorageDeviceAttachment(std::filesystem::path url, bool readOnly)
    : m_url(std::move(url)), m_readOnly(readOnly) {
    const auto fail = [this](const std::string& reason) {
        return VirtError(VirtError::Code::invalidDiskImage,
                         "The disk image '" + m_url.string() + "' cannot be attached: " + reason + ".");
    };
    const UniqueFd disk(::open(m_url.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!disk)
        throw fail(std::strerror(errno));
    struct stat status {};
    if (::fstat(disk.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw fail("it is not a regular file");
}

}  // namespace pelko::platform
