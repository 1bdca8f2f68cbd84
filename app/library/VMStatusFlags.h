#pragma once
// What a row's status text says about the VM, read by substring so that "Running (PID 42)" counts
// as running. A VM that is suspending or terminating still has a helper writing its files, so the
// commands that touch the bundle treat it as busy too.

#include "app/shell/App2VM.h"

namespace pelko::app {

struct VMStatusFlags {
    bool busy = false;          // running, starting or stopping
    bool running = false;
    bool suspended = false;
    bool writingState = false;  // busy, or suspending or terminating
    bool installed = false;

    static VMStatusFlags of(const App2VM& vm);
};

}  // namespace pelko::app
