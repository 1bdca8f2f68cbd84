#pragma once
// What the store tells in text beside its errors (GuestDiskStoreFile's guestDiskError): the log it
// writes to, and sizes as its sentences give them.

#include <QLoggingCategory>

#include <cstdint>
#include <string>

namespace pelko::platform {

Q_DECLARE_LOGGING_CATEGORY(guestDiskLog)

namespace guest_disk {

// A size in KiB or MiB for a sentence, rounded up: what something takes is never said to be less
// than it is.
std::string sizeText(std::uint64_t bytes);

}  // namespace guest_disk

}  // namespace pelko::platform
