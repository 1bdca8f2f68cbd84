// Every way the VM's life ends: suspend into the bundle, a guest shutdown, a hard stop, the VM's
// own stop, and the answers to quit and window-close requests on the way.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/HelperLog.h"
#include "helper/runtime/WindowStateSaver.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/StatusOverlay.h"

#include <QTimer>
#include "kit/bundle/VMLockOwner.h"
#include "platform/files/UniqueFd.h"

#include <QMessageBox>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pelko::helper {

namespace {

QString sentenceOf(std::exception_ptr error) {
    return QString::fromStdString(platform::describeError(error));
}

bool terminationSignalled() {
    const auto* application = HelperApplication::instance();
    return application && application->terminationSignalled();
}

// What the guest wrote before it was stopped reaches the disk, as a machine's power-off leaves it.
void flushDiskImage(const std::filesystem::path& disk) {
    // fsync writes out the file's pending data whichever descriptor wrote it, so read-only access
    // is enough. O_NONBLOCK keeps the open itself from waiting. A failure is logged and nothing
    // more, so it never holds up the end of the helper.
    const platform::UniqueFd file(::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fsync(file.get()) != 0)
        helperLog(QStringLiteral("PelkoVMHelper: The disk image %1 could not be flushed: %2")
                      .arg(QString::fromStdString(disk.string()), QString::fromUtf8(std::strerror(errno))));
}

// The pointer is tested only when the queued work runs, so a delegate destroyed in the meantime
// turns the work into nothing instead of a call on a dead object.
void onMain(QPointer<HelperAppDelegate> self, std::function<void(HelperAppDelegate&)> work) {
    platform::DispatchQueue::main().async([self, work = std::move(work)] {
        if (self)
            work(*self);
    });
}

}  // namespace

// Goes pause, then save, then didSaveSuspendedState on the main queue, each step started from the
// success of the one before. A call in any state but running does nothing, so a repeated quit or
// close cannot start a second suspend.
void HelperAppDelegate::suspendVM() {
    if (m_state != State::running || !m_virtualMachine || !m_vmQueue || !m_layout)
        return;
    enterState(State::suspending);
    updateWindowTitle();
    if (m_helperToolbar)
        m_helperToolbar->setVMRunning(false);
    stopServices();
    m_statusOverlay->setCurrentState(StatusOverlay::OverlayState::suspending());

    const auto saveFile = m_layout->suspendStateURL();
    std::error_code ignored;
    std::filesystem::remove(saveFile, ignored);

    QPointer<HelperAppDelegate> self = this;
    // The machine and the path are captured here, so the work on the VM queue reads no member of a
    // delegate that may be gone by then.
    m_vmQueue->async([self, machine = m_virtualMachine, saveFile] {
        machine->pause([self, machine, saveFile](platform::Result<void> paused) {
            if (!paused.ok()) {
                onMain(self, [error = paused.error()](HelperAppDelegate& delegate) {
                    helperLog(QStringLiteral("PelkoVMHelper: Failed to pause VM: %1").arg(sentenceOf(error)));
                    // No resume is tried after a failed pause, unlike after a failed save, which
                    // leaves the machine paused. With a signal pending the VM is powered off
                    // instead of running on.
                    if (terminationSignalled())
                        delegate.powerOffAfterFailedSave();
                    else
                        delegate.returnToRunning();
                });
                return;
            }
            machine->saveMachineState(saveFile, [self](platform::Result<void> saved) {
                onMain(self, [saved](HelperAppDelegate& delegate) {
                    if (saved.ok()) {
                        delegate.didSaveSuspendedState();
                        return;
                    }
                    helperLog(QStringLiteral("PelkoVMHelper: Failed to save state: %1")
                                  .arg(saved.errorMessage().c_str()));
                    // Without a text the failure stays in the log. didSaveSuspendedState passes
                    // one when the mark fails, and then an alert is shown.
                    delegate.resumeAfterFailedSuspend(std::nullopt);
                });
            });
        });
    });
}

void HelperAppDelegate::didSaveSuspendedState() {
    // A Terminate that came while the state was being saved has taken over.
    if (m_state != State::suspending)
        return;
    try {
        // The mark is written only after the save has succeeded, so a crash between the two leaves
        // an unmarked file, not a mark that promises a state which is missing.
        m_configWriter->update([](kit::VMStoredConfig& config) { config.isSuspended = true; });
    } catch (...) {
        // Without the mark the next start would boot afresh and the saved session would be lost
        // unnoticed; the VM runs on instead, and the user is told.
        const auto error = std::current_exception();
        helperLog(QStringLiteral("PelkoVMHelper: Failed to mark VM '%1' suspended: %2")
                      .arg(QString::fromStdString(m_vmName), sentenceOf(error)));
        // The guest is about to run on and change its disk, so the saved state would no longer
        // match it.
        std::error_code ignored;
        std::filesystem::remove(m_layout->suspendStateURL(), ignored);
        resumeAfterFailedSuspend(sentenceOf(error));
        return;
    }
    helperLog(QStringLiteral("PelkoVMHelper: VM '%1' suspended").arg(QString::fromStdString(m_vmName)));
    handleTermination();
}

void HelperAppDelegate::resumeAfterFailedSuspend(std::optional<QString> errorToShow) {
    if (m_state != State::suspending)
        return;
    // A signal's quit must end the helper: nobody may be there to see a VM that runs on.
    if (terminationSignalled()) {
        powerOffAfterFailedSave();
        return;
    }
    QPointer<HelperAppDelegate> self = this;
    m_vmQueue->async([self, machine = m_virtualMachine, errorToShow] {
        machine->resume([self, errorToShow](platform::Result<void> resumed) {
            onMain(self, [resumed, errorToShow](HelperAppDelegate& delegate) {
                // After a Terminate the state never flips back from stopping.
                if (delegate.m_state != State::suspending)
                    return;
                if (!resumed.ok()) {
                    delegate.handleRunFailure(QStringLiteral("PelkoVMHelper: Failed to resume VM: "),
                                              resumed.error());
                    return;
                }
                // State, toolbar and services are restored before the alert, so none of them waits
                // for the user's answer.
                delegate.returnToRunning();
                if (!errorToShow)
                    return;
                QMessageBox alert(QMessageBox::Critical, QStringLiteral("VM Error"),
                                  QStringLiteral("VM Error"), QMessageBox::Ok, delegate.m_window.get());
                alert.setObjectName("vmError");
                alert.setInformativeText(*errorToShow);
                AlertRunner::run(alert);
            });
        });
    });
}

void HelperAppDelegate::powerOffAfterFailedSave() {
    helperLog(QStringLiteral("PelkoVMHelper: The state of VM '%1' could not be saved; the VM is stopped as "
                             "a power-off would stop it, and the helper quits")
                  .arg(QString::fromStdString(m_vmName)));
    // Whoever sent the signal learns that the session was not kept.
    if (auto* application = HelperApplication::instance())
        application->setExitStatus(1);
    // Once the state is stopping, suspend callbacks that arrive late find it is no longer
    // suspending and leave without touching it.
    enterState(State::stopping);
    QPointer<HelperAppDelegate> self = this;
    m_vmQueue->async([self, machine = m_virtualMachine, disk = m_layout->diskURL()] {
        // The result is ignored because the helper ends either way. The flush waits for the stop
        // to answer and comes before handleTermination, which asks the helper to quit. It needs
        // only the captured path, so it runs even when the delegate is gone.
        machine->stop([self, disk](platform::Result<void>) {
            flushDiskImage(disk);
            onMain(self, [](HelperAppDelegate& delegate) { delegate.handleTermination(); });
        });
    });
}

// Undoes the first steps of suspendVM. The check matters when terminateVM ran during the suspend:
// stopping must not turn back into running.
void HelperAppDelegate::returnToRunning() {
    if (m_state != State::suspending)
        return;
    enterState(State::running);
    updateWindowTitle();
    if (m_helperToolbar)
        m_helperToolbar->setVMRunning(true);
    m_statusOverlay->setCurrentState(StatusOverlay::OverlayState::hidden());
    startServices();
}

// Only asks the guest, so the state stays running and the end arrives later through guestDidStop.
// A guest that ignores the request simply runs on; the hard stop follows only when requestStop
// throws.
void HelperAppDelegate::stopVM() {
    if (m_state != State::running)
        return;
    if (!m_vmQueue)
        return;
    QPointer<HelperAppDelegate> self = this;
    m_vmQueue->async([self, machine = m_virtualMachine] {
        try {
            machine->requestStop();
        } catch (...) {
            onMain(self, [](HelperAppDelegate& delegate) { delegate.terminateVM(); });
        }
    });
    if (!m_helperToolbar)
        return;
    m_helperToolbar->setShutDownEnabled(false);
    // The button stays off for 3000 ms against repeated requests. It comes back only if the VM
    // still runs, so that a guest which did not react can be asked again.
    QTimer::singleShot(3000, this, [self] {
        if (self && self->m_state == State::running && self->m_helperToolbar)
            self->m_helperToolbar->setShutDownEnabled(true);
    });
}

// Has no check for running, so it can also cut a suspend short: the callbacks of that suspend then
// see stopping and drop out. With no machine or queue there is nothing to stop, and the quit is
// requested directly.
void HelperAppDelegate::terminateVM() {
    if (!m_virtualMachine || !m_vmQueue) {
        requestTermination();
        return;
    }
    enterState(State::stopping);
    QPointer<HelperAppDelegate> self = this;
    m_vmQueue->async([self, machine = m_virtualMachine] {
        // An error of the hard stop changes nothing: the helper ends all the same.
        machine->stop([self](platform::Result<void>) {
            onMain(self, [](HelperAppDelegate& delegate) { delegate.handleTermination(); });
        });
    });
}

// The order counts. The icon snapshot comes before cleanup detaches the machine from the view, and
// stopped is set before the quit is requested, because applicationShouldTerminate agrees only in
// stopped or failed.
void HelperAppDelegate::handleTermination() {
    snapshotIconAtEnd();
    cleanup();
    enterState(State::stopped);
    requestTermination();
}

// Can run twice, from handleTermination and again from applicationWillTerminate. Clearing
// m_ownsLock makes the second run skip the release, which could otherwise remove a lock that
// another process has taken since.
void HelperAppDelegate::cleanup() {
    stopServices();
    if (m_ownsLock && m_layout) {
        kit::releaseVMLock(m_layout->pidFileURL());
        m_ownsLock = false;
    }
    if (m_vmView)
        m_vmView->setVirtualMachine(nullptr);
}

// A quit while the VM runs is refused but starts a suspend; when that succeeds, handleTermination
// requests the quit anew in state stopped, and this time the answer is now. In the states between,
// the work under way is left to finish.
TerminateReply HelperAppDelegate::applicationShouldTerminate() {
    switch (m_state) {
        case State::running:
            suspendVM();
            return TerminateReply::terminateCancel;
        case State::starting:
        case State::stopping:
        case State::suspending:
            return TerminateReply::terminateCancel;
        case State::stopped:
        case State::failed:
            return TerminateReply::terminateNow;
    }
    return TerminateReply::terminateCancel;
}

void HelperAppDelegate::applicationWillTerminate() {
    helperLog(QStringLiteral("PelkoVMHelper: Terminating for VM '%1'").arg(QString::fromStdString(m_vmName)));
    cleanup();
    flushNotifications();
}

// Closing follows the same rule as quitting: a running VM is suspended first and the window stays
// until then. UI tests close at once, without a suspend.
bool HelperAppDelegate::windowShouldClose() {
    if (m_isUITesting || m_state == State::stopped || m_state == State::failed)
        return true;
    if (m_state == State::running)
        suspendVM();
    return false;
}

void HelperAppDelegate::windowWillClose() {
    if (m_windowStateSaver)
        m_windowStateSaver->cancelPendingSave();
    if (m_vmView)
        m_vmView->setVirtualMachine(nullptr);
}

void HelperAppDelegate::guestDidStop(platform::VirtualMachine&) {
    onMain(this, [](HelperAppDelegate& delegate) {
        helperLog(QStringLiteral("PelkoVMHelper: Guest did stop"));
        delegate.handleTermination();
    });
}

void HelperAppDelegate::didStopWithError(platform::VirtualMachine&, std::exception_ptr error) {
    onMain(this, [error](HelperAppDelegate& delegate) {
        helperLog(QStringLiteral("PelkoVMHelper: VM stopped with error: %1").arg(sentenceOf(error)));
        // Failed lets a later quit through at once. Cleanup comes before the error is shown, so
        // the lock is not held while the message waits.
        delegate.enterState(State::failed);
        delegate.cleanup();
        delegate.showErrorAndQuit(sentenceOf(error));
    });
}

}  // namespace pelko::helper
