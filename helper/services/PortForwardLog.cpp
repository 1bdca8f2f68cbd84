/*
 * Defines the two logging categories, both with info as their lowest default level.
 */
#include "helper/services/PortForwardLog.h"

namespace pelko::helper {

Q_LOGGING_CATEGORY(portForwardListenerLog, "pelkovm.portforward.listener", QtInfoMsg)
Q_LOGGING_CATEGORY(portForwardServiceLog, "pelkovm.portforward.service", QtInfoMsg)

}  // namespace pelko::helper
