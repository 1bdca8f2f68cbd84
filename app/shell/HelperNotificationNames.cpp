/*
 * Builds a notification name from a verb and a hash of the bundle path, so two processes given the
 * same path arrive at the same name.
 */
#include "app/shell/HelperNotificationNames.h"

#include "kit/bundle/StableHash.h"

namespace pelko::app {

QString helperNotificationName(HelperNotification kind, const QString& standardizedBundlePath) {
    const char* verb = "state";
    switch (kind) {
        case HelperNotification::state:
            verb = "state";
            break;
        case HelperNotification::stop:
            verb = "stop";
            break;
        case HelperNotification::suspend:
            verb = "suspend";
            break;
        case HelperNotification::terminate:
            verb = "terminate";
            break;
        case HelperNotification::activate:
            verb = "activate";
            break;
    }
    // For stop the name is "com.pelkovm.helper.stop." followed by the hash. The path must already
    // be standardized, since another spelling of it would hash differently and the two sides would
    // not meet.
    return QStringLiteral("com.pelkovm.helper.%1.%2")
        .arg(QLatin1String(verb),
             QString::fromStdString(kit::stableHash(standardizedBundlePath.toStdString())));
}

}  // namespace pelko::app
