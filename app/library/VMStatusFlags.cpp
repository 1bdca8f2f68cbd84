#include "app/library/VMStatusFlags.h"

#include "app/shell/App2VMStore.h"

namespace pelko::app {

VMStatusFlags VMStatusFlags::of(const App2VM& vm, const App2VMStore& store) {
    const QString s = vm.status.toLower();
    VMStatusFlags flags;
    flags.running = s.contains(QLatin1String("running"));
    flags.busy =
        flags.running || s.contains(QLatin1String("starting")) || s.contains(QLatin1String("stopping"));
    flags.suspended = s.contains(QLatin1String("suspended"));
    flags.installing = store.isInstalling(vm.bundlePath);
    flags.writingState = flags.busy || flags.installing || s.contains(QLatin1String("suspending")) ||
                         s.contains(QLatin1String("terminating"));
    flags.installed = vm.installed;
    return flags;
}

}  // namespace pelko::app
