#pragma once
// What a row's status text says about its VM, read once from the fixed texts rows carry: the run
// session's (`RowStatus`) and the library's own ("Stopped", "Suspended", "Not Installed",
// "Running (PID 42)", …). Every menu enables its commands from this state, never from the text.

#include <QString>

namespace pelko::app {

enum class App2VMState {
    // "Stopped", and any text that says nothing else ("Idle").
    stopped,
    notInstalled,
    suspended,
    error,
    // A run session of this application drives the VM.
    starting,
    running,
    suspending,
    stopping,
    terminating,
    // Running as the library sees it ("Running (PID 42)", "Running (managed by app)"): a live
    // process holds the VM's lock, but no run session here drives it.
    runningOutside,
};

App2VMState app2VMStateOf(const QString& status);

// Running, whether a session here or another process runs it.
bool isRunning(App2VMState state);
// Running, starting or stopping: a helper holds the bundle.
bool isBusy(App2VMState state);
// A run session of this application is under way.
bool hasLiveSession(App2VMState state);

}  // namespace pelko::app
