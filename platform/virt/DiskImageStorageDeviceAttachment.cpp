// Opening the disk image once to prove it is usable in the asked mode.
#include "platform/virt/DiskImageStorageDeviceAttachment.h"

#include "platform/files/RegularFileReader.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>

#include <limits>

namespace pelko::platform {

DiskImageStorageDeviceAttachment::DiskImageStorageDeviceAttachment(std::filesystem::path url, bool readOnly)
    : m_url(std::move(url)), m_readOnly(readOnly) {
    const auto fail = [this](const std::string& reason) {
        return VirtError(VirtError::Code::invalidDiskImage,
                         "The disk image '" + m_url.string() + "' cannot be attached: " + reason + ".");
    };
    try {
        // A disk the machine writes is the image file itself, never a file elsewhere that a link
        // in its place leads to.
        RegularFileReader::open(m_url, readOnly ? O_RDONLY : O_RDWR | O_NOFOLLOW,
                                std::numeric_limits<std::size_t>::max());
    } catch (const RegularFileError& error) {
        throw fail(error.reason());
    }
}

}  // namespace pelko::platform
