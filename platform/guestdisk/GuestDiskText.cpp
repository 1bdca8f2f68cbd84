// The store's log category and its sizes in words.
#include "platform/guestdisk/GuestDiskText.h"

namespace pelko::platform {

Q_LOGGING_CATEGORY(guestDiskLog, "pelkovm.virt.disk")

namespace guest_disk {

std::string sizeText(std::uint64_t bytes) {
    if (bytes < (std::uint64_t(1) << 20))
        return std::to_string((bytes + 1023) >> 10) + " KiB";
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

}  // namespace guest_disk

}  // namespace pelko::platform
