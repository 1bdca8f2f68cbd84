/*
 * Defines the logging category that dispatch code reports its troubles to.
 */
#include "platform/dispatch/DispatchLog.h"

namespace pelko::platform {

Q_LOGGING_CATEGORY(dispatchLog, "pelkovm.dispatch")

}  // namespace pelko::platform
