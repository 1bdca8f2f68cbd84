#pragma once
// The system-log category of queues and event loops: work that threw, workers that could not start.

#include <QLoggingCategory>

namespace pelko::platform {

Q_DECLARE_LOGGING_CATEGORY(dispatchLog)

}  // namespace pelko::platform
