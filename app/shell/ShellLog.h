#pragma once
// The shell's console lines: run sessions write to standard output, the application delegate to
// standard error (the system log), one line each, flushed at once so they interleave truly.

#include <QString>

namespace pelko::app {

void shellLog(const QString& line);
void systemLog(const QString& line);

}  // namespace pelko::app
