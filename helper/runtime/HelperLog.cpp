// Console lines go through Qt's message handler so that a test or a wrapper can catch them.
#include "helper/runtime/HelperLog.h"

#include <QDebug>

namespace pelko::helper {

void helperLog(const QString& line) {
    qInfo().noquote() << line;
}

}  // namespace pelko::helper
