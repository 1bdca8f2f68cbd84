// Console lines go through Qt's message handler so that a test or a wrapper can catch them.
#include "helper/common/HelperLog.h"

#include "platform/text/TerminalText.h"

namespace pelko::helper {

Q_LOGGING_CATEGORY(helperSystemLog, "pelkovm.helper")

// Lines name the VM, its bundle and what the guest sends: escaped whole, so that no name reaches
// the terminal raw, whichever line it is in.
void helperLog(const QString& line) {
    qCInfo(helperSystemLog).noquote() << platform::terminalSafeText(line);
}

}  // namespace pelko::helper
