#pragma once
// The system-log categories of port forwarding. Per-connection detail is at debug level, which
// is off unless QT_LOGGING_RULES turns it on, as the system log keeps debug lines only on request.

#include <QLoggingCategory>

namespace pelko::helper {

Q_DECLARE_LOGGING_CATEGORY(portForwardListenerLog)
Q_DECLARE_LOGGING_CATEGORY(portForwardServiceLog)

}  // namespace pelko::helper
