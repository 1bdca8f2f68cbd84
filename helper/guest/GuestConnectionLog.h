#pragma once
// The system-log category of the guest connection: raw connects, presence and the event stream.

#include <QLoggingCategory>

namespace pelko::helper {

Q_DECLARE_LOGGING_CATEGORY(guestConnectionLog)

}  // namespace pelko::helper
