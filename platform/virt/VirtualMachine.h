#pragma once
// A simulated machine made from a validated configuration and bound to the queue on which it is
// used and on which it reports. A machine that runs runs its guest: the separate program
// `pelkovm-guest`, started with the machine and ended with it.
//
// Like the framework's machine, it is used on its queue: call every operation (start, pause,
// resume, stop, requestStop, save, restore, the devices' setters) from a task of queue(). Each
// completion, each delegate call and each state observer runs there too, after the operation's
// outcome is in place. State and the can… rules may be read from any thread.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/DirectorySharingDevice.h"
#include "platform/virt/GuestInputEvent.h"
#include "platform/virt/GuestScreenFrame.h"
#include "platform/virt/MacOSVirtualMachineStartOptions.h"
#include "platform/virt/NetworkDevice.h"
#include "platform/virt/VirtioSocketDevice.h"
#include "platform/virt/VirtualMachineConfiguration.h"
#include "platform/virt/VirtualMachineDelegate.h"

#include <QSize>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

class VirtualMachine {
public:
    enum class State {
        stopped,
        running,
        paused,
        error,
        starting,
        pausing,
        resuming,
        stopping,
        saving,
        restoring
    };

    // Whether this host can run machines. The simulation runs anywhere; setting the
    // environment variable PELKOVM_SIMULATE_UNSUPPORTED_HOST to 1 makes it answer
    // no, so that the refusal can be exercised.
    static bool isSupported();

    // Throws VirtError when the configuration does not validate.
    VirtualMachine(std::shared_ptr<const VirtualMachineConfiguration> configuration,
                   std::shared_ptr<DispatchQueue> queue);
    // A machine that still runs is ended at once (its guest killed, its folder and disks given
    // back), without a delegate call; completions still pending are not called.
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    const VirtualMachineConfiguration& configuration() const { return *m_configuration; }
    DispatchQueue& queue() const { return *m_queue; }

    State state() const;
    // stopped or error.
    bool canStart() const;
    // running.
    bool canPause() const;
    // paused.
    bool canResume() const;
    // running or paused.
    bool canStop() const;
    // running.
    bool canRequestStop() const;

    // Not owned; the owner clears it before it goes away.
    VirtualMachineDelegate* delegate() const;
    void setDelegate(VirtualMachineDelegate* delegate);

    // Runs the observer on the machine's queue after every change of state, with the new state,
    // for as long as the returned handle lives.
    [[nodiscard]] std::shared_ptr<void> observeState(std::function<void(State)> observer);

    // Boots the guest from the boot disk: starting → running. Fails (back to stopped) when the
    // machine cannot start now, a disk is in use by another machine, the boot disk holds no
    // installed system, or the guest does not come up.
    void start(Completion<void> completion);
    void start(const MacOSVirtualMachineStartOptions& options, Completion<void> completion);
    // running → pausing → paused: the guest is frozen; its connections stall.
    void pause(Completion<void> completion);
    // paused → resuming → running.
    void resume(Completion<void> completion);
    // Ends the guest at once: stopping → stopped. No delegate call follows. A machine that is
    // starting stops too: its start fails once the guest is gone, after this completion.
    void stop(Completion<void> completion);
    // Asks the guest to shut down; the delegate's guestDidStop follows when it has. A guest may
    // refuse or ignore the request, and then runs on. Throws VirtError when the machine cannot
    // take a stop request (not running, its guest does not answer its control channel, or a
    // program of the guest has frozen it).
    void requestStop();
    // Writes the paused machine's state to the file: paused → saving → paused.
    void saveMachineState(const std::filesystem::path& file, Completion<void> completion);
    // Starts the stopped machine from a saved state: restoring → paused; resume lets it run.
    // Fails (back to stopped) when the file is no saved state or was saved for another
    // configuration, and for the reasons start fails.
    void restoreMachineState(const std::filesystem::path& file, Completion<void> completion);

    // The devices, made from the configuration, for the machine's whole life.
    const std::vector<std::shared_ptr<VirtioSocketDevice>>& socketDevices() const { return m_socketDevices; }
    const std::vector<std::shared_ptr<DirectorySharingDevice>>& directorySharingDevices() const {
        return m_directorySharingDevices;
    }
    const std::vector<std::shared_ptr<NetworkDevice>>& networkDevices() const { return m_networkDevices; }

    // While a guest runs: its loopback address and its private runtime folder.
    std::optional<std::string> guestAddress() const;
    std::optional<std::filesystem::path> runtimeFolder() const;

    // The display's channel to the guest, for the display view; usable from any thread. Each
    // call runs in order on the machine's display queue (screen reads on a screen queue of their
    // own, so that a waiting read holds up no input) and fails (or, for input, is dropped) unless
    // the machine is running. The completion runs on that queue. Given the picture the reader
    // has (`known`), a screen that has not changed since is not sent again: an unchanged frame
    // comes back, after up to `waitForChange` in which the guest answers as soon as it changes.
    void readGuestScreen(const std::optional<GuestScreenVersion>& known,
                         std::chrono::milliseconds waitForChange,
                         Completion<GuestScreenFrame> completion) const;
    void sendGuestKey(const GuestKeyEvent& event) const;
    void sendGuestPointer(const GuestPointerEvent& event) const;
    // Gives the guest's display a new size in pixels, as a display that follows its view; the
    // configured display (and so the saved state's configuration) stays as it is. Succeeds once
    // the guest has the new size, so that a screen read after it shows it; fails when the
    // machine does not run or the guest keeps its size.
    void reconfigureDisplay(QSize sizeInPixels, Completion<void> completion) const;

    struct Core;

private:
    // Throws std::logic_error off the machine's queue: a programming error, as in the framework.
    void requireQueue(const char* operation) const;

    std::shared_ptr<const VirtualMachineConfiguration> m_configuration;
    std::shared_ptr<DispatchQueue> m_queue;
    std::shared_ptr<DispatchQueue> m_displayQueue;
    std::shared_ptr<DispatchQueue> m_screenQueue;
    std::shared_ptr<Core> m_core;
    std::vector<std::shared_ptr<VirtioSocketDevice>> m_socketDevices;
    std::vector<std::shared_ptr<DirectorySharingDevice>> m_directorySharingDevices;
    std::vector<std::shared_ptr<NetworkDevice>> m_networkDevices;
};

}  // namespace pelko::platform
