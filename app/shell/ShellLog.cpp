#include "app/shell/ShellLog.h"

#include <QLoggingCategory>

namespace pelko::app {

namespace {

Q_LOGGING_CATEGORY(sessionConsole, "pelkovm.shell.stdout")
Q_LOGGING_CATEGORY(shellSystemLog, "pelkovm.shell")

}  // namespace

void shellLog(const QString& line) {
    qCInfo(sessionConsole).noquote() << line;
}

void systemLog(const QString& line) {
    qCInfo(shellSystemLog).noquote() << line;
}

}  // namespace pelko::app
