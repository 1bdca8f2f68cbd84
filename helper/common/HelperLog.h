#pragma once
// The helper's console lines ("PelkoVMHelper: …" and the other prefixes), written the way the
// system log call writes them: one line on standard error.

#include <QLoggingCategory>
#include <QString>

namespace pelko::helper {

Q_DECLARE_LOGGING_CATEGORY(helperSystemLog)

void helperLog(const QString& line);

}  // namespace pelko::helper
