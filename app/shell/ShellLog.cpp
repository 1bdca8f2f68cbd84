#include "app/shell/ShellLog.h"

#include "platform/text/TerminalText.h"

#include <QLoggingCategory>

namespace pelko::app {

namespace {

Q_LOGGING_CATEGORY(sessionConsole, "pelkovm.shell.stdout")
Q_LOGGING_CATEGORY(shellSystemLog, "pelkovm.shell")


}  // namespace

// Lines name VMs and their bundles, which may come from someone else: escaped whole.
void shellLog(const QString& line) {
    qCInfo(sessionConsole).noquote() << platform::terminalSafeText(line);
}

void systemLog(const QString& line) {
    qCInfo(shellSystemLog).noquote() << platform::terminalSafeText(line);
}

}  // namespace pelko::app
