#include "helper/guest/GuestConnectionLog.h"

namespace pelko::helper {

Q_LOGGING_CATEGORY(guestConnectionLog, "org.pelkovm.helper.guest")

}  // namespace pelko::helper
