#pragma once
// What the row menu may do with a VM, from the state its status text reads as, so that "Running
// (PID 42)" counts as running. A VM that is suspending or terminating still has a helper writing
// its files, and one being installed has the installer writing its disk: the commands that touch
// the bundle treat both as busy too.

#include "app/shell/App2VM.h"

namespace pelko::app {

class App2VMStore;

struct VMStatusFlags {
    bool busy = false;  // running, starting or stopping
    bool running = false;
    bool suspended = false;
    bool installing = false;    // this process installs the VM
    bool writingState = false;  // busy, installing, or suspending or terminating
    bool installed = false;

    static VMStatusFlags of(const App2VM& vm, const App2VMStore& store);
};

}  // namespace pelko::app
