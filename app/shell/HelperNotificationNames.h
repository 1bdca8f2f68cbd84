#pragma once
// The names of the notifications between the main application and one VM's helper: a fixed
// prefix and the decimal stable hash of the standardized bundle path.

#include <QString>

namespace pelko::app {

enum class HelperNotification { state, stop, suspend, terminate, activate };

QString helperNotificationName(HelperNotification kind, const QString& standardizedBundlePath);

}  // namespace pelko::app
