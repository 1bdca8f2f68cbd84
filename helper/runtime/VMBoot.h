#pragma once
// The part of a VM's start that needs no window: the bundle's record read (a MAC address given
// once), a live owner of the bundle refused, then the machine built, the bundle's lock claimed and
// the guest started (or restored) on the machine's queue. main() begins it before the toolkit
// exists, so that the guest boots while the application, the window and the menus are made; the
// lifecycle takes it over once the event loop runs and does what needs the person (the missing
// shared folders prompt, the alerts) at the point of the start where it always came.

#include "helper/common/BundleConfigWriter.h"
#include "helper/runtime/LaunchArguments.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtualMachine.h"
#include "platform/virt/VirtualMachineDelegate.h"

#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::helper {

class VMBoot {
public:
    using StartHandler = std::function<void(platform::Result<void>)>;

    // Starts nothing.
    VMBoot(LaunchArguments arguments, std::shared_ptr<BundleConfigWriter> configWriter);
    // A boot that was never handed over ends its guest and gives the bundle's lock back.
    ~VMBoot();
    VMBoot(const VMBoot&) = delete;
    VMBoot& operator=(const VMBoot&) = delete;

    // For a command line that names a VM: the helper's own record writer, then prepare() and,
    // unless shared folders have gone missing (the person is asked first), launch(). None for
    // the mock window, a command line the helper cannot follow or a host that cannot run
    // machines: those take the usual road once the application exists.
    static std::unique_ptr<VMBoot> beginEarly(const QStringList& arguments);

    // The record's shared folders that no longer exist, in the record's order.
    static std::vector<std::string> missingSharedFolders(const kit::VMStoredConfig& config);

    // Reads the record, refuses a live owner and gives the VM a MAC address when it has none. A
    // failure is kept in failure().
    void prepare();
    // Builds the machine from the record, claims the bundle's lock and starts the guest on the
    // machine's queue, restoring it when the record is suspended and its save file is there. A
    // failure is kept in failure(). Once only.
    void launch(const kit::VMStoredConfig& config);

    // Hands over the start's outcome, now if it has come, and the machine's delegate calls, the
    // ones held so far first; both on the machine's queue. After this the boot no longer ends
    // the guest nor gives the lock back. `delegate` is not owned; forget() lets go of it.
    void handOver(platform::VirtualMachineDelegate& delegate, StartHandler started);
    // The delegate's owner goes: nothing more reaches it.
    void forget();

    const LaunchArguments& arguments() const { return m_arguments; }
    const kit::VMFileLayout& layout() const { return m_layout; }
    const std::shared_ptr<BundleConfigWriter>& configWriter() const { return m_configWriter; }
    // The record as prepare() left it; none when it could not be read.
    const std::optional<kit::VMStoredConfig>& config() const { return m_config; }
    // Whether prepare() came past the owner check.
    bool ownerChecked() const { return m_ownerChecked; }
    bool launchTried() const { return m_launchTried; }
    // Whether launch() restores a saved state instead of booting.
    bool restoring() const { return m_restoring; }
    const std::exception_ptr& failure() const { return m_failure; }
    const std::shared_ptr<platform::VirtualMachine>& machine() const { return m_machine; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return m_queue; }
    // Closes the hold on the disk that the lock's claim took; the lock's holder lets go of it
    // once it has released the lock.
    void releaseDisk() { m_heldDisk.reset(); }

private:
    struct Outcome;

    LaunchArguments m_arguments;
    kit::VMFileLayout m_layout;
    std::shared_ptr<BundleConfigWriter> m_configWriter;
    std::optional<kit::VMStoredConfig> m_config;
    bool m_ownerChecked = false;
    bool m_launchTried = false;
    bool m_restoring = false;
    bool m_lockClaimed = false;
    bool m_handedOver = false;
    std::exception_ptr m_failure;
    std::shared_ptr<platform::DispatchQueue> m_queue;
    std::shared_ptr<Outcome> m_outcome;
    std::shared_ptr<platform::VirtualMachine> m_machine;
    // The bundle's disk, open from the lock's claim until the lock is released, also after the
    // guest has stopped (while an alert on the way out waits): the library and quenby take a
    // lock's process for the VM's only while it holds the disk open (VMLockOwner::runsVM).
    platform::UniqueFd m_heldDisk;
};

}  // namespace pelko::helper
