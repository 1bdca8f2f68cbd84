#pragma once
// The helper's console lines ("PelkoVMHelper: …" and the other prefixes), written the way the
// system log call writes them: one line on standard error.

#include <QString>

namespace pelko::helper {

void helperLog(const QString& line);

}  // namespace pelko::helper
