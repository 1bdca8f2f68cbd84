#include "helper/runtime/HelperMenuValidation.h"

namespace pelko::helper {

HelperMenuValidation::Verdict HelperMenuValidation::validate(const QString& action) const {
    const bool running = state == QLatin1String("running");
    if (action == QLatin1String("startVMAction"))
        return {state == QLatin1String("stopped") || state == QLatin1String("failed"), std::nullopt};
    if (action == QLatin1String("suspendVMAction") || action == QLatin1String("shutdownVMAction") ||
        action == QLatin1String("copyClipboardToGuest") || action == QLatin1String("copyClipboardToHost"))
        return {running, std::nullopt};
    if (action == QLatin1String("terminateVMAction"))
        return {running || state == QLatin1String("stopping") || state == QLatin1String("suspending"),
                std::nullopt};
    if (action == QLatin1String("toggleClipboardSyncMenu"))
        return {running, hasClipboardService ? std::optional<bool>(clipboardSyncing) : std::nullopt};
    if (action == QLatin1String("toggleAlwaysAllowClipboard"))
        return {running && (!hasClipboardService || clipboardSyncing), clipboardAlwaysAllowed};
    return {};
}

}  // namespace pelko::helper
