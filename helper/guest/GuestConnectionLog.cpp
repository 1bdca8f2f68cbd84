/*
 * Defines the logging category under which guest connection messages are filed.
 */
#include "helper/guest/GuestConnectionLog.h"

namespace pelko::helper {

Q_LOGGING_CATEGORY(guestConnectionLog, "pelkovm.guest")

}  // namespace pelko::helper
