#pragma once
// The lifecycle that both in-process sessions share: one machine on its own serial queue, a small
// state machine, the bundle's lock file while the VM runs, and every outcome of the machine moved
// to the main queue before it touches the session.

#include "kit/bundle/VMFileLayout.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/VirtualMachine.h"
#include "platform/virt/VirtualMachineDelegate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::kit {

enum class VMSessionState { initialized, starting, running, stopping, stopped, suspending };

class VMSessionCore final : public platform::VirtualMachineDelegate,
                            public std::enable_shared_from_this<VMSessionCore> {
public:
    using State = VMSessionState;
    using Completion = platform::Completion<void>;
    using Result = platform::Result<void>;

    // What the windowed session adds to the lifecycle; each runs on the main queue.
    struct Additions {
        // The human-readable status lines.
        std::function<void(const std::string&)> status;
        // After the state became running, before the status line and the completion.
        std::function<void()> didStart;
        // After the state became stopped at the end of a run, before terminationHandler.
        std::function<void()> didEnd;
    };

    // Makes the machine from the configuration on a new serial queue with that label; the
    // machine's error (a configuration that does not validate) passes through.
    static std::shared_ptr<VMSessionCore> make(
        std::string name, VMFileLayout layout,
        std::shared_ptr<platform::VirtualMachineConfiguration> configuration, const std::string& queueLabel);
    // A session that still holds the lock gives it back; a machine that still runs ends with it.
    ~VMSessionCore() override;

    const std::string& name() const { return m_name; }
    const VMFileLayout& layout() const { return m_layout; }
    const std::shared_ptr<platform::VirtualMachine>& virtualMachine() const { return m_virtualMachine; }
    const std::shared_ptr<platform::DispatchQueue>& vmQueue() const { return m_vmQueue; }
    State state() const { return m_state; }

    // Set before the first operation.
    std::function<void(State)> stateDidChange;
    std::function<void(Result)> terminationHandler;
    Additions additions;

    void start(Completion completion);
    void resume(Completion completion);
    void suspend(Completion completion);
    // The completion may be empty.
    void requestStop(bool force, Completion completion);

    void guestDidStop(platform::VirtualMachine& virtualMachine) override;
    void didStopWithError(platform::VirtualMachine& virtualMachine, std::exception_ptr error) override;

private:
    VMSessionCore(std::string name, VMFileLayout layout, std::shared_ptr<platform::VirtualMachine> machine,
                  std::shared_ptr<platform::DispatchQueue> queue);

    void setState(State state);
    void sendStatus(const std::string& line) const;
    // Writes the lock and counts a new run; on failure the state is stopped and the completion
    // has the error.
    bool beginRun(const Completion& completion);
    void releaseLock();
    // After a start, restore or resume succeeded: running (or on to a stop asked for meanwhile)
    // and the window shown; false when the run ended before this outcome arrived.
    bool machineIsRunning();
    // After a failed pause or save the machine runs again: running, or on to a pending stop.
    void machineRunsAgain();
    // A start, restore or resume failed: the run ends without a termination.
    void runFailed(const Result& result, const Completion& completion,
                   const std::optional<std::string>& statusLine);
    void resumeAfterFailedSave(const Result& saveError, const Completion& completion);
    // Loads, marks and saves the record; errors pass through.
    void markSuspended(bool suspended) const;
    void issueGracefulStop();
    void issueForceStop();
    void handleTermination(const Result& result, int run);
    void handleSuspendCompletion();
    void answerStopContinuations(const Result& result);
    // Runs on the main queue while the session lives.
    void onMain(std::function<void(VMSessionCore&)> task);
    // Runs on the machine's queue while the session lives.
    void onMachineQueue(std::function<void(VMSessionCore&, platform::VirtualMachine&)> task);

    std::string m_name;
    VMFileLayout m_layout;
    std::shared_ptr<platform::DispatchQueue> m_vmQueue;
    std::shared_ptr<platform::VirtualMachine> m_virtualMachine;
    State m_state = State::initialized;
    bool m_ownsLock = false;
    // Set when a run has ended (termination, completed suspend or failed start) so that it
    // ends once; cleared when the next run begins.
    bool m_didTerminate = false;
    // Counts the runs, so that a late outcome of an earlier run is not taken for this one's.
    // Read on the machine's queue by the delegate calls.
    std::atomic<int> m_run{0};
    // A start, restore, resume, pause or save is under way: the machine can take no stop now.
    bool m_machineBusy = false;
    // The busy machine is starting afresh: it takes a stop, which ends the start, however long the
    // guest's disk would take to be ready.
    bool m_machineStarting = false;
    // A stop asked for while the machine was busy, issued when it is done: whether forced.
    std::optional<bool> m_pendingStop;
    std::vector<Completion> m_stopContinuations;
};

}  // namespace pelko::kit
