// The start's steps in the order the lifecycle always took them; the ones that may ask the person
// stay with the lifecycle.
#include "helper/runtime/VMBoot.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/VMLockClaim.h"
#include "kit/bundle/MainBundle.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/VMConfigurationBuilder.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/text/ByteText.h"
#include "platform/virt/MACAddress.h"

#include <fcntl.h>

#include <filesystem>
#include <mutex>

namespace pelko::helper {

// The machine's delegate while the boot lasts: what comes before the hand-over (the start's
// outcome, an end of the guest) is held, later calls pass straight on. Its calls come on the
// machine's queue, and so does the hand-over, which keeps them in order.
struct VMBoot::Outcome final : platform::VirtualMachineDelegate {
    std::mutex mutex;
    bool handedOver = false;
    // Set by forget(), which may come before the hand-over has reached the machine's queue.
    bool forgotten = false;
    // Cleared by forget(); calls to it run under the mutex, so that forget() waits for one
    // under way.
    platform::VirtualMachineDelegate* delegate = nullptr;
    // Called at most once with the start's outcome: by finish() when the outcome comes after the
    // hand-over, or by the hand-over itself when it was already waiting in result.
    StartHandler started;
    std::optional<platform::Result<void>> result;
    std::vector<std::function<void(platform::VirtualMachineDelegate&)>> held;

    void finish(const platform::Result<void>& outcome) {
        std::lock_guard lock(mutex);
        if (!handedOver)
            result = outcome;
        else if (started)
            started(outcome);
    }

    // After forget() the delegate is null and the hand-over is marked done, so a call is dropped
    // here instead of being held for nobody.
    void forward(std::function<void(platform::VirtualMachineDelegate&)> call) {
        std::lock_guard lock(mutex);
        if (!handedOver)
            held.push_back(std::move(call));
        else if (delegate)
            call(*delegate);
    }

    void guestDidStop(platform::VirtualMachine& machine) override {
        forward([&machine](platform::VirtualMachineDelegate& target) { target.guestDidStop(machine); });
    }
    void didStopWithError(platform::VirtualMachine& machine, std::exception_ptr error) override {
        // The exception pointer is captured by value, which keeps the error alive for as long as
        // the call is held.
        forward([&machine, error](platform::VirtualMachineDelegate& target) {
            target.didStopWithError(machine, error);
        });
    }
};

VMBoot::VMBoot(LaunchArguments arguments, std::shared_ptr<BundleConfigWriter> configWriter)
    : m_arguments(std::move(arguments)),
      m_layout(m_arguments.vmBundlePath),
      m_configWriter(std::move(configWriter)) {}

VMBoot::~VMBoot() {
    // The machine is detached only while the boot's own delegate is still set; one that somebody
    // else has set since is left alone.
    if (m_machine && m_machine->delegate() == m_outcome.get())
        m_machine->setDelegate(nullptr);
    // The claimed flag keeps a boot that was refused, or whose claim failed, from removing a lock
    // that belongs to another process. The disk closes after this, when the members are destroyed.
    if (m_lockClaimed && !m_handedOver)
        kit::releaseVMLock(m_layout.pidFileURL());
}

std::unique_ptr<VMBoot> VMBoot::beginEarly(const QStringList& arguments) {
    if (!platform::VirtualMachine::isSupported())
        return nullptr;
    try {
        LaunchArguments::check(arguments);
    } catch (const LaunchArgumentsError&) {
        return nullptr;
    }
    auto launch = LaunchArguments::parse(arguments, kit::MainBundle::current().bundleURL());
    if (launch.isUITesting)
        return nullptr;
    helperLog(QStringLiteral("PelkoVMHelper: Starting VM '%1' from %2")
                  .arg(platform::textOfBytes(launch.vmName()), platform::textOfBytes(launch.vmBundlePath)));
    auto configWriter = std::make_shared<BundleConfigWriter>(
        kit::VMFileLayout(launch.vmBundlePath),
        platform::DispatchQueue::makeSerial("org.pelkovm.helper.windowConfig",
                                            platform::QualityOfService::utility));
    auto boot = std::make_unique<VMBoot>(std::move(launch), std::move(configWriter));
    boot->prepare();
    // Without a failure prepare() has always stored a record, so reading config() here is valid.
    if (!boot->failure() && missingSharedFolders(*boot->config()).empty())
        boot->launch(*boot->config());
    return boot;
}

// The list of folders takes precedence, and the single path counts only when that list is empty.
// With /a and /b listed and /b gone, the result is /b alone, whatever the single path says.
std::vector<std::string> VMBoot::missingSharedFolders(const kit::VMStoredConfig& config) {
    std::vector<std::string> folders;
    if (!config.sharedFolders.empty()) {
        for (const auto& folder : config.sharedFolders)
            folders.push_back(folder.path);
    } else if (config.sharedFolderPath && !config.sharedFolderPath->empty()) {
        folders.push_back(*config.sharedFolderPath);
    }
    std::vector<std::string> missing;
    for (const auto& path : folders) {
        std::error_code error;
        // With an error code a failed lookup does not throw: a folder that cannot be examined
        // counts as missing, as does a path that leads to a plain file.
        if (!std::filesystem::is_directory(path, error))
            missing.push_back(path);
    }
    return missing;
}

// The steps go from checks to writing. Irregular files are refused before the record is read, and
// a live owner before a MAC address is stored, so the record of a VM that runs elsewhere is not
// changed from here. If the owner is refused, config() is filled but ownerChecked() stays false.
void VMBoot::prepare() {
    try {
        kit::requireRegularMachineFiles(m_layout);
        m_config = m_configWriter->load();
        VMLockClaim::refuseLiveOwner(m_layout, m_arguments.vmName());
        m_ownerChecked = true;
        if (!m_config->macAddress) {
            const auto address = platform::MACAddress::randomLocallyAdministered().string();
            // The address is tested again on the record being updated, so one that was stored
            // since the load is kept. Taking the result back makes m_config hold the address that
            // was really saved.
            m_config = m_configWriter->update([&address](kit::VMStoredConfig& stored) {
                if (!stored.macAddress)
                    stored.macAddress = address;
            });
        }
    } catch (...) {
        m_failure = std::current_exception();
    }
}

void VMBoot::launch(const kit::VMStoredConfig& config) {
    if (m_launchTried)
        return;
    // Set before the attempt, so a launch that failed is not tried a second time either.
    m_launchTried = true;
    try {
        const auto configuration =
            kit::VMConfigurationBuilder(m_layout, config).makeConfiguration(false, false, std::nullopt);
        m_queue = platform::DispatchQueue::makeSerial("pelkovm.helper." + m_arguments.vmName());
        m_machine = std::make_shared<platform::VirtualMachine>(configuration, m_queue);
        m_outcome = std::make_shared<Outcome>();
        // Set before anything is queued, so that no report of the guest can come while the machine
        // has no delegate.
        m_machine->setDelegate(m_outcome.get());

        // A restore never boots into recovery.
        m_restoring = config.isSuspended && std::filesystem::exists(m_layout.suspendStateURL());
        // Claimed only after the configuration and machine could be built, so a failure in those
        // leaves no lock behind. If the claim itself throws, nothing has been queued and the guest
        // does not start.
        VMLockClaim::claim(m_layout, m_arguments.vmName());
        m_lockClaimed = true;
        // Read only, never through a link, and never waiting on whatever stands in the disk's
        // place (a FIFO): the machine's own start judges the disk.
        m_heldDisk.reset(::open(m_layout.diskURL().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    } catch (...) {
        m_failure = std::current_exception();
        return;
    }

    if (m_restoring) {
        // The queued work shares ownership of the machine and the outcome, so it does not depend
        // on this object still being there when it runs.
        m_queue->async([machine = m_machine, outcome = m_outcome, saveFile = m_layout.suspendStateURL()] {
            machine->restoreMachineState(saveFile, [machine, outcome](platform::Result<void> restored) {
                if (!restored.ok()) {
                    outcome->finish(restored);
                    return;
                }
                // A restored machine still has to be resumed. The start's outcome is therefore the
                // resume's, unless the restore failed first.
                machine->resume([outcome](platform::Result<void> resumed) { outcome->finish(resumed); });
            });
        });
        return;
    }
    m_queue->async([machine = m_machine, outcome = m_outcome, recovery = m_arguments.bootToRecovery] {
        const auto started = [outcome](platform::Result<void> result) { outcome->finish(result); };
        if (recovery)
            machine->start(platform::MacOSVirtualMachineStartOptions{.startUpFromMacOSRecovery = true},
                           started);
        else
            machine->start(started);
    });
}

void VMBoot::handOver(platform::VirtualMachineDelegate& delegate, StartHandler started) {
    if (!m_outcome || m_handedOver)
        return;
    // Set at once on the caller's side, before the queue gets to the block below: from here on the
    // destructor leaves the lock to the new owner.
    m_handedOver = true;
    m_queue->async([outcome = m_outcome, target = &delegate, started = std::move(started)]() mutable {
        // The mutex is held while the handler and the held calls run, so none of them may call
        // forget(), which would wait for the same mutex.
        std::lock_guard lock(outcome->mutex);
        outcome->handedOver = true;
        // The delegate may already be destroyed in this case, so the target is not touched.
        if (outcome->forgotten)
            return;
        outcome->delegate = target;
        outcome->started = std::move(started);
        // The outcome goes before the held calls. For a guest that started and crashed before the
        // hand-over, the delegate hears of the start and then of the error. If no outcome has come
        // yet, finish() passes it on later.
        if (outcome->result && outcome->started)
            outcome->started(*std::exchange(outcome->result, std::nullopt));
        for (auto& call : std::exchange(outcome->held, {}))
            call(*target);
    });
}

// When this returns, no call to the delegate is under way and none can begin, so its owner may
// destroy it.
void VMBoot::forget() {
    if (!m_outcome)
        return;
    std::lock_guard lock(m_outcome->mutex);
    m_outcome->forgotten = true;
    m_outcome->delegate = nullptr;
    m_outcome->started = nullptr;
}

}  // namespace pelko::helper
