// The state machine of a session. Operations take their first steps on the caller's thread; the
// machine is only ever called on its queue, and each of its outcomes hops to the main queue, where
// the session's state, lock and callbacks change. A stop that arrives while the machine is in a
// transition (starting, restoring, pausing, saving) waits for its outcome: the machine can take a
// stop only once it runs again, and a stop refused there would end the run while the VM went on.
#include "kit/bundle/VMSessionCore.h"

#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/guestdisk/GuestDiskSetAside.h"

#include <unistd.h>

#include <filesystem>

namespace pelko::kit {

namespace fs = std::filesystem;
using platform::DispatchQueue;
using platform::VirtualMachine;

namespace {

using Result = VMSessionCore::Result;

void toMain(const std::weak_ptr<VMSessionCore>& weak, std::function<void(VMSessionCore&)> task) {
    DispatchQueue::main().async([weak, task = std::move(task)] {
        if (const auto core = weak.lock())
            task(*core);
    });
}

void removeIgnoringErrors(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
}

bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::shared_ptr<VMSessionCore> VMSessionCore::make(
    std::string name, VMFileLayout layout,
    std::shared_ptr<platform::VirtualMachineConfiguration> configuration, const std::string& queueLabel) {
    auto queue = DispatchQueue::makeSerial(queueLabel);
    auto machine = std::make_shared<VirtualMachine>(std::move(configuration), queue);
    std::shared_ptr<VMSessionCore> core(
        new VMSessionCore(std::move(name), std::move(layout), std::move(machine), std::move(queue)));
    core->m_virtualMachine->setDelegate(core.get());
    return core;
}

VMSessionCore::VMSessionCore(std::string name, VMFileLayout layout, std::shared_ptr<VirtualMachine> machine,
                             std::shared_ptr<DispatchQueue> queue)
    : m_name(std::move(name)),
      m_layout(std::move(layout)),
      m_vmQueue(std::move(queue)),
      m_virtualMachine(std::move(machine)) {}

VMSessionCore::~VMSessionCore() {
    // The machine may outlive the session (a view or an owner can hold it); on its queue no
    // delegate call is under way while the pointer goes.
    const auto machine = m_virtualMachine;
    machine->queue().sync([&] { machine->setDelegate(nullptr); });
    releaseLock();
}

void VMSessionCore::onMain(std::function<void(VMSessionCore&)> task) {
    toMain(weak_from_this(), std::move(task));
}

void VMSessionCore::onMachineQueue(std::function<void(VMSessionCore&, VirtualMachine&)> task) {
    m_vmQueue->async([weak = weak_from_this(), task = std::move(task)] {
        if (const auto core = weak.lock())
            task(*core, *core->m_virtualMachine);
    });
}

void VMSessionCore::setState(State state) {
    if (state == m_state)
        return;
    m_state = state;
    if (stateDidChange)
        stateDidChange(state);
}

void VMSessionCore::sendStatus(const std::string& line) const {
    if (additions.status)
        additions.status(line);
}

bool VMSessionCore::beginRun(const Completion& completion) {
    setState(State::starting);
    try {
        // Another process may have taken the VM since this session was made.
        if (const auto holder = claimVMLock(VMLockOwner::embedded(::getpid()), m_layout.pidFileURL()))
            throw VMError(alreadyRunningMessage(m_name, *holder));
    } catch (...) {
        setState(State::stopped);
        completion(Result::failure(std::current_exception()));
        return false;
    }
    m_ownsLock = true;
    ++m_run;
    m_didTerminate = false;
    m_machineBusy = true;
    m_pendingStop.reset();
    return true;
}

void VMSessionCore::releaseLock() {
    if (!m_ownsLock)
        return;
    releaseVMLock(m_layout.pidFileURL());
    m_ownsLock = false;
}

void VMSessionCore::start(Completion completion) {
    if (m_state != State::initialized && m_state != State::stopped) {
        completion(Result::failure(VMError("VM '" + m_name + "' is already starting or running.")));
        return;
    }
    // Booting fresh while a saved state remains would let a later resume restore stale memory
    // over a changed disk.
    if (fileExists(m_layout.suspendStateURL())) {
        const auto suspended =
            platform::captureResult([&] { return VMConfigStore(m_layout).load().isSuspended; });
        if (!suspended.ok()) {
            completion(Result::failure(suspended.error()));
            return;
        }
        if (suspended.value()) {
            completion(Result::failure(VMError("VM '" + m_name + "' is suspended.")));
            return;
        }
    }
    if (!beginRun(completion))
        return;
    m_machineStarting = true;
    onMachineQueue([completion](VMSessionCore& core, VirtualMachine& machine) {
        machine.start([weak = core.weak_from_this(), completion](Result result) {
            toMain(weak, [result, completion](VMSessionCore& core) {
                core.m_machineStarting = false;
                if (!result.ok())
                    return core.runFailed(result, completion,
                                          "Failed to start " + core.m_name + ": " + result.errorMessage());
                if (core.machineIsRunning()) {
                    core.sendStatus("VM " + core.m_name + " started.");
                    // A working copy the start could not clear was set aside: where it is now.
                    if (const auto setAside = platform::guestDiskSetAsideSentence(core.m_layout.diskURL()))
                        core.sendStatus(*setAside);
                }
                completion(Result::success());
            });
        });
    });
}

void VMSessionCore::resume(Completion completion) {
    if (m_state != State::initialized && m_state != State::stopped) {
        completion(Result::failure(VMError("VM '" + m_name + "' is already starting or running.")));
        return;
    }
    if (!fileExists(m_layout.suspendStateURL())) {
        completion(
            Result::failure(VMError("No suspend state found for VM '" + m_name + "'. Use start instead.")));
        return;
    }
    if (!beginRun(completion))
        return;
    onMachineQueue(
        [completion, saveFile = m_layout.suspendStateURL()](VMSessionCore& core, VirtualMachine& machine) {
            const auto weak = core.weak_from_this();
            machine.restoreMachineState(saveFile, [weak, completion, &machine](Result restored) {
                if (!restored.ok())
                    return toMain(weak, [restored, completion](VMSessionCore& core) {
                        core.runFailed(restored, completion, std::nullopt);
                    });
                // Still on the machine's queue, where the restored machine waits to be let run.
                machine.resume([weak, completion](Result resumed) {
                    toMain(weak, [resumed, completion](VMSessionCore& core) {
                        if (!resumed.ok())
                            return core.runFailed(resumed, completion, std::nullopt);
                        removeIgnoringErrors(core.m_layout.suspendStateURL());
                        // The VM runs from its saved state either way; a mark left in the record
                        // does no harm without the save file.
                        (void)platform::captureResult([&] { core.markSuspended(false); });
                        core.machineIsRunning();
                        completion(Result::success());
                    });
                });
            });
        });
}

bool VMSessionCore::machineIsRunning() {
    machineRunsAgain();
    // The run already ended (the guest died before this outcome arrived): nothing runs.
    if (m_didTerminate)
        return false;
    if (additions.didStart)
        additions.didStart();
    return true;
}

void VMSessionCore::runFailed(const Result& result, const Completion& completion,
                              const std::optional<std::string>& statusLine) {
    m_machineBusy = false;
    m_pendingStop.reset();
    const bool ended = std::exchange(m_didTerminate, true);
    setState(State::stopped);
    releaseLock();
    if (statusLine)
        sendStatus(*statusLine);
    completion(result);
    // Whoever waited for the end of a run that never began has it now.
    if (!ended)
        answerStopContinuations(Result::success());
}

void VMSessionCore::markSuspended(bool suspended) const {
    const VMConfigStore store(m_layout);
    VMStoredConfig config = store.load();
    config.isSuspended = suspended;
    config.modifiedAt = currentDate();
    store.save(config);
}

void VMSessionCore::suspend(Completion completion) {
    if (m_state != State::running) {
        completion(Result::failure(VMError("VM '" + m_name + "' is not running.")));
        return;
    }
    setState(State::suspending);
    sendStatus("Suspending " + m_name + "\u2026");
    removeIgnoringErrors(m_layout.suspendStateURL());
    m_machineBusy = true;

    onMachineQueue(
        [completion, saveFile = m_layout.suspendStateURL()](VMSessionCore& core, VirtualMachine& machine) {
            const auto weak = core.weak_from_this();
            machine.pause([weak, completion, saveFile, &machine](Result paused) {
                if (!paused.ok())
                    return toMain(weak, [paused, completion](VMSessionCore& core) {
                        core.machineRunsAgain();
                        core.sendStatus("Failed to pause VM: " + paused.errorMessage());
                        completion(paused);
                    });
                machine.saveMachineState(saveFile, [weak, completion](Result saved) {
                    toMain(weak, [saved, completion](VMSessionCore& core) {
                        if (!saved.ok())
                            return core.resumeAfterFailedSave(saved, completion);
                        core.m_machineBusy = false;
                        // The VM has ended either way; a record left unmarked would make the next
                        // start boot fresh and lose the saved session, so its error is the outcome.
                        const Result marked = platform::captureResult([&] { core.markSuspended(true); });
                        core.sendStatus("VM '" + core.m_name + "' suspended.");
                        core.handleSuspendCompletion();
                        completion(marked);
                    });
                });
            });
        });
}

void VMSessionCore::resumeAfterFailedSave(const Result& saveError, const Completion& completion) {
    sendStatus("Failed to save VM state: " + saveError.errorMessage());
    onMachineQueue([saveError, completion](VMSessionCore& core, VirtualMachine& machine) {
        machine.resume([weak = core.weak_from_this(), saveError, completion](Result) {
            toMain(weak, [saveError, completion](VMSessionCore& core) {
                core.machineRunsAgain();
                completion(saveError);
            });
        });
    });
}

void VMSessionCore::machineRunsAgain() {
    m_machineBusy = false;
    if (m_didTerminate)
        return;
    if (const auto pending = std::exchange(m_pendingStop, std::nullopt))
        *pending ? issueForceStop() : issueGracefulStop();
    else
        setState(State::running);
}

void VMSessionCore::handleSuspendCompletion() {
    m_pendingStop.reset();
    const bool ended = std::exchange(m_didTerminate, true);
    releaseLock();
    setState(State::stopped);
    if (additions.didEnd)
        additions.didEnd();
    if (ended)
        return;
    if (terminationHandler)
        terminationHandler(Result::success());
    // A stop asked for during the suspend has what it waited for: the VM has ended.
    answerStopContinuations(Result::success());
}

void VMSessionCore::requestStop(bool force, Completion completion) {
    if (m_state == State::stopped) {
        if (completion)
            completion(Result::success());
        return;
    }
    if (completion)
        m_stopContinuations.push_back(std::move(completion));
    if (m_state != State::stopping) {
        setState(State::stopping);
        sendStatus("Stopping " + m_name + "\u2026");
        // A guest that is not up yet has nothing to shut down gracefully: its start just ends.
        if (m_machineStarting)
            issueForceStop();
        else if (m_machineBusy)
            m_pendingStop = force;
        else
            force ? issueForceStop() : issueGracefulStop();
        return;
    }
    // A start under way is already being ended at once.
    if (!force || m_machineStarting)
        return;
    if (m_machineBusy)
        m_pendingStop = true;
    else
        issueForceStop();
}

void VMSessionCore::issueGracefulStop() {
    onMachineQueue([](VMSessionCore& core, VirtualMachine& machine) {
        try {
            machine.requestStop();
        } catch (...) {
            core.onMain([error = std::current_exception()](VMSessionCore& core) {
                core.sendStatus("Failed to request stop: " + platform::describeError(error));
                core.issueForceStop();
            });
        }
    });
}

void VMSessionCore::issueForceStop() {
    onMachineQueue([run = m_run.load()](VMSessionCore& core, VirtualMachine& machine) {
        machine.stop([weak = core.weak_from_this(), run](Result result) {
            toMain(weak, [result, run](VMSessionCore& core) { core.handleTermination(result, run); });
        });
    });
}

void VMSessionCore::guestDidStop(VirtualMachine&) {
    toMain(weak_from_this(),
           [run = m_run.load()](VMSessionCore& core) { core.handleTermination(Result::success(), run); });
}

void VMSessionCore::didStopWithError(VirtualMachine&, std::exception_ptr error) {
    toMain(weak_from_this(), [run = m_run.load(), error](VMSessionCore& core) {
        core.handleTermination(Result::failure(error), run);
    });
}

void VMSessionCore::handleTermination(const Result& result, int run) {
    // Only the first end of a run counts: a forced stop's completion after the delegate's
    // report, or a late outcome of an earlier run, is dropped.
    if (run != m_run || m_didTerminate)
        return;
    m_didTerminate = true;
    m_machineBusy = false;
    m_pendingStop.reset();
    releaseLock();
    setState(State::stopped);
    if (additions.didEnd)
        additions.didEnd();
    if (terminationHandler)
        terminationHandler(result);
    answerStopContinuations(result);
}

void VMSessionCore::answerStopContinuations(const Result& result) {
    const auto continuations = std::exchange(m_stopContinuations, {});
    for (const auto& continuation : continuations)
        continuation(result);
}

}  // namespace pelko::kit
