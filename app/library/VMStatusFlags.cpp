/*
 * Derives the menu's flags from two sources: the VM's status text, read as a state, and the
 * store's record of installs.
 */
#include "app/library/VMStatusFlags.h"

#include "app/shell/App2VMState.h"
#include "app/shell/App2VMStore.h"

namespace pelko::app {

VMStatusFlags VMStatusFlags::of(const App2VM& vm, const App2VMStore& store) {
    const App2VMState state = app2VMStateOf(vm.status);
    VMStatusFlags flags;
    flags.running = isRunning(state);
    flags.busy = isBusy(state);
    flags.suspended = state == App2VMState::suspended;
    flags.installing = store.isInstalling(vm.bundlePath);
    // Combines flags set above, so it must stay after them.
    flags.writingState = flags.busy || flags.installing || state == App2VMState::suspending ||
                         state == App2VMState::terminating;
    flags.installed = vm.installed;
    return flags;
}

}  // namespace pelko::app
