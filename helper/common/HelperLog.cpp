// Console lines go through Qt's message handler so that a test or a wrapper can catch them.
#include "helper/common/HelperLog.h"

namespace pelko::helper {

Q_LOGGING_CATEGORY(helperSystemLog, "pelkovm.helper")

void helperLog(const QString& line) {
    qCInfo(helperSystemLog).noquote() << line;
}

}  // namespace pelko::helper
