#include "app/library/VMStatusFlags.h"

namespace pelko::app {

VMStatusFlags VMStatusFlags::of(const App2VM& vm) {
    const QString s = vm.status.toLower();
    VMStatusFlags flags;
    flags.running = s.contains(QLatin1String("running"));
    flags.busy = flags.running || s.contains(QLatin1String("starting")) || s.contains(QLatin1String("stopping"));
    flags.suspended = s.contains(QLatin1String("suspended"));
    flags.writingState =
        flags.busy || s.contains(QLatin1String("suspending")) || s.contains(QLatin1String("terminating"));
    flags.installed = vm.installed;
    return flags;
}

}  // namespace pelko::app
