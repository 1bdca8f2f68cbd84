#include "helper/services/PortForwardLog.h"

namespace pelko::helper {

Q_LOGGING_CATEGORY(portForwardListenerLog, "org.pelkovm.pelkovm.PortForwardListener", QtInfoMsg)
Q_LOGGING_CATEGORY(portForwardServiceLog, "org.pelkovm.pelkovm.PortForwardService", QtInfoMsg)

}  // namespace pelko::helper
