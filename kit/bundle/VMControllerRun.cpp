// Running a VM in this process for the terminal: making the sessions after the bundle and lock
// checks, and the blocking start and resume that wait for the VM's end while the main queue
// delivers the session's outcomes and the stop signals.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/WindowlessVMSession.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSignalSource.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/MACAddress.h"

#include <QCoreApplication>

#include <signal.h>

#include <mutex>
#include <stdexcept>

namespace pelko::kit {

namespace fs = std::filesystem;
using platform::DispatchQueue;

namespace {

void requireServicedMainQueue(const char* operation) {
    if (!QCoreApplication::instance())
        throw std::logic_error(std::string(operation) +
                               " needs the main queue: make a QCoreApplication first.");
    if (DispatchQueue::main().isCurrent())
        throw std::logic_error(std::string(operation) +
                               " waits for outcomes on the main queue; call it from another thread.");
}

// The run's end, reported once from the main queue to the thread that waits for it.
class RunOutcome {
public:
    RunOutcome() { m_group.enter(); }

    void finish(std::exception_ptr error) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_finished)
                return;
            m_finished = true;
            m_error = std::move(error);
        }
        m_group.leave();
    }
    bool isFinished() {
        const std::lock_guard lock(m_mutex);
        return m_finished;
    }
    std::exception_ptr wait() {
        m_group.wait();
        const std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    platform::DispatchGroup m_group;
    std::mutex m_mutex;
    bool m_finished = false;
    std::exception_ptr m_error;
};

// Starts or resumes the session and blocks until the VM has ended. SIGTERM stops the VM
// gracefully like SIGINT: it is what "quenby stop" sends first.
void runUntilStopped(WindowlessVMSession& session, bool resume, std::ostream& out) {
    // The name is the bundle folder's, which may come from someone else: printed escaped.
    const std::string shownName = platform::terminalSafeText(session.name());
    const auto outcome = std::make_shared<RunOutcome>();
    session.setTerminationHandler(
        [outcome](platform::Result<void> result) { outcome->finish(result.error()); });

    std::vector<std::unique_ptr<platform::DispatchSignalSource>> stopSignals;
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        auto source = std::make_unique<platform::DispatchSignalSource>(signalNumber, DispatchQueue::main());
        source->setEventHandler([&session, &out, shownName] {
            out << "\nStopping VM '" << shownName << "'..." << std::endl;
            session.requestStop(false);
        });
        source->resume();
        stopSignals.push_back(std::move(source));
    }

    out << (resume ? "Resuming VM '" : "Starting VM '") << shownName << "'..." << std::endl;
    // The session's operations and its outcomes all happen on the main queue, where the signal
    // handlers run too.
    DispatchQueue::main().async([&session, &out, outcome, shownName, resume] {
        auto completion = [&session, &out, outcome, shownName, resume](platform::Result<void> result) {
            if (!result.ok())
                return outcome->finish(result.error());
            // After the end (a guest that died at once) the caller may be gone with `out`.
            if (outcome->isFinished())
                return;
            out << "VM '" << shownName
                << (resume ? "' resumed. Press Ctrl-C to stop." : "' is running. Press Ctrl-C to stop.")
                << std::endl;
            // A working copy the start could not clear was set aside: where it is now, in a
            // sentence of its own.
            if (const auto setAside =
                    platform::guestDiskSetAsideSentence(VMFileLayout(session.bundlePath()).diskURL()))
                out << platform::terminalSafeText(*setAside) << std::endl;
        };
        if (resume)
            session.resume(completion);
        else
            session.start(completion);
    });

    const std::exception_ptr error = outcome->wait();
    for (const auto& source : stopSignals)
        source->cancel();
    if (error)
        std::rethrow_exception(error);
    out << "VM '" << shownName << "' stopped." << std::endl;
    // What the guest's disk could not take stays in its working copy: the stop says so, and fails.
    if (const auto unstored =
            platform::guestDiskUnstoredSentence(VMFileLayout(session.bundlePath()).diskURL()))
        throw VMError(*unstored);
}

}  // namespace

// Steps shared by both session kinds, after the bundle check.
VMController::SessionInputs VMController::prepareSession(const VMFileLayout& layout,
                                                         const fs::path& bundleURL) {
    requireRegularMachineFiles(layout);
    // The record's load settles the bundle's own leftovers; a clone cut short leaves its beside.
    removeAbandonedClones(layout.bundleURL().parent_path());
    const VMConfigStore store(layout);
    VMStoredConfig config = store.load();
    // Stored before the lock check, so the address stays even when the call then refuses.
    if (!config.macAddress) {
        config.macAddress = platform::MACAddress::randomLocallyAdministered().string();
        config.modifiedAt = currentDate();
        store.save(config);
    }
    const std::string name = displayName(bundleURL);
    if (const auto owner = liveVMLockOwner(layout.pidFileURL()))
        throw VMError(alreadyRunningMessage(name, *owner));
    return {name, std::move(config)};
}

std::unique_ptr<WindowlessVMSession> VMController::makeWindowlessSession(
    const fs::path& bundleURL, bool headless,
    const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const {
    VMFileLayout layout = layoutForExistingBundle(bundleURL);
    auto [name, config] = prepareSession(layout, bundleURL);
    return std::make_unique<WindowlessVMSession>(std::move(name), bundleURL, std::move(layout), config,
                                                 headless, runtimeSharedFolder);
}

void VMController::startVM(const fs::path& bundleURL, bool headless,
                           const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder,
                           std::ostream& out) const {
    requireServicedMainQueue("startVM");
    const auto session = makeWindowlessSession(bundleURL, headless, runtimeSharedFolder);
    if (session->wasSuspended()) {
        out << "VM '" << platform::terminalSafeText(session->name())
            << "' has a saved suspend state. Use 'quenby resume' to restore it, or 'quenby discard-suspend' "
               "to "
               "discard it."
            << std::endl;
        throw VMError("VM '" + session->name() + "' is suspended.");
    }
    runUntilStopped(*session, false, out);
}

void VMController::resumeVM(const fs::path& bundleURL, bool headless,
                            const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder,
                            std::ostream& out) const {
    requireServicedMainQueue("resumeVM");
    const auto session = makeWindowlessSession(bundleURL, headless, runtimeSharedFolder);
    if (!session->wasSuspended()) {
        out << "VM '" << platform::terminalSafeText(session->name())
            << "' is not suspended. Using 'start' instead." << std::endl;
        runUntilStopped(*session, false, out);
        return;
    }
    runUntilStopped(*session, true, out);
}

}  // namespace pelko::kit
