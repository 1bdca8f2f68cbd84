// Every way the VM's life ends: suspend into the bundle, a guest shutdown, a hard stop, the VM's
// own stop, and the answer to a quit request on the way.
#include "helper/runtime/VMLifecycle.h"

#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/WindowStateSaver.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/StatusOverlay.h"

#include <QTimer>
#include "kit/bundle/VMHolderState.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/files/UniqueFd.h"
#include "platform/text/ByteText.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/virt/GuestStartLook.h"

#include <QMessageBox>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace pelko::helper {

namespace {

QString sentenceOf(std::exception_ptr error) {
    return QString::fromStdString(platform::describeError(error));
}

// For the log, with the bytes of a path that is not UTF-8 kept, so that its escaping shows them.
QString loggedSentenceOf(std::exception_ptr error) {
    return platform::textOfBytes(platform::describeError(error));
}

bool terminationSignalled() {
    const auto* application = HelperApplication::instance();
    return application && application->terminationSignalled();
}

// What the guest wrote before it was stopped reaches the disk, as a machine's power-off leaves it.
void flushDiskImage(const std::filesystem::path& disk) {
    const platform::UniqueFd file(::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fsync(file.get()) != 0)
        helperLog(QStringLiteral("PelkoVMHelper: The disk image %1 could not be flushed: %2")
                      .arg(platform::textOfBytes(disk.string()), QString::fromUtf8(std::strerror(errno))));
}

// A stop or suspend right after a start that kept the guest's working copy waits for the start's
// look at each of its files: whoever asked for it learns why it takes a while.
void sayWhenTheStartsLookHoldsUp(const std::shared_ptr<platform::VirtualMachine>& machine,
                                 std::string_view road) {
    const auto folder = machine ? machine->runtimeFolder() : std::nullopt;
    if (folder && platform::GuestStartLook::pending(*folder))
        helperLog(QStringLiteral("PelkoVMHelper: %1")
                      .arg(QString::fromStdString(platform::GuestStartLook::waitSentence(road))));
}

void onMain(QPointer<VMLifecycle> self, std::function<void(VMLifecycle&)> work) {
    platform::DispatchQueue::main().async([self, work = std::move(work)] {
        if (self)
            work(*self);
    });
}

}  // namespace

void VMLifecycle::suspend() {
    if (m_state != HelperState::running || !m_boot || !m_layout)
        return;
    enterState(HelperState::suspending);
    if (m_owner.helperToolbar())
        m_owner.helperToolbar()->setVMRunning(false);
    m_owner.stopServices();
    m_owner.statusOverlay()->setCurrentState(StatusOverlay::OverlayState::suspending());

    const auto saveFile = m_layout->suspendStateURL();
    std::error_code ignored;
    std::filesystem::remove(saveFile, ignored);
    sayWhenTheStartsLookHoldsUp(m_boot->machine(), "suspend");

    QPointer<VMLifecycle> self = this;
    m_boot->queue()->async([self, machine = m_boot->machine(), saveFile] {
        machine->pause([self, machine, saveFile](platform::Result<void> paused) {
            if (!paused.ok()) {
                onMain(self, [error = paused.error()](VMLifecycle& life) {
                    helperLog(
                        QStringLiteral("PelkoVMHelper: Failed to pause VM: %1").arg(loggedSentenceOf(error)));
                    if (terminationSignalled())
                        life.powerOffAfterFailedSave();
                    else
                        life.returnToRunning();
                });
                return;
            }
            machine->saveMachineState(saveFile, [self](platform::Result<void> saved) {
                onMain(self, [saved](VMLifecycle& life) {
                    if (saved.ok()) {
                        life.didSaveSuspendedState();
                        return;
                    }
                    helperLog(QStringLiteral("PelkoVMHelper: Failed to save state: %1")
                                  .arg(saved.errorMessage().c_str()));
                    life.resumeAfterFailedSuspend(std::nullopt);
                });
            });
        });
    });
}

void VMLifecycle::didSaveSuspendedState() {
    // A Terminate that came while the state was being saved has taken over.
    if (m_state != HelperState::suspending)
        return;
    try {
        m_owner.configWriter()->update([](kit::VMStoredConfig& config) { config.isSuspended = true; });
    } catch (...) {
        // Without the mark the next start would boot afresh and the saved session would be lost
        // unnoticed; the VM runs on instead, and the user is told.
        const auto error = std::current_exception();
        helperLog(QStringLiteral("PelkoVMHelper: Failed to mark VM '%1' suspended: %2")
                      .arg(platform::textOfBytes(m_owner.vmName()), loggedSentenceOf(error)));
        std::error_code ignored;
        std::filesystem::remove(m_layout->suspendStateURL(), ignored);
        resumeAfterFailedSuspend(sentenceOf(error));
        return;
    }
    helperLog(
        QStringLiteral("PelkoVMHelper: VM '%1' suspended").arg(platform::textOfBytes(m_owner.vmName())));
    keepUploadsCutBySuspend();
    handleTermination();
}

void VMLifecycle::resumeAfterFailedSuspend(std::optional<QString> errorToShow) {
    if (m_state != HelperState::suspending)
        return;
    // A signal's quit must end the helper: nobody may be there to see a VM that runs on.
    if (terminationSignalled()) {
        powerOffAfterFailedSave();
        return;
    }
    QPointer<VMLifecycle> self = this;
    m_boot->queue()->async([self, machine = m_boot->machine(), errorToShow] {
        machine->resume([self, errorToShow](platform::Result<void> resumed) {
            onMain(self, [resumed, errorToShow](VMLifecycle& life) {
                // After a Terminate the state never flips back from stopping.
                if (life.m_state != HelperState::suspending)
                    return;
                if (!resumed.ok()) {
                    life.handleRunFailure(QStringLiteral("PelkoVMHelper: Failed to resume VM: "),
                                          resumed.error());
                    return;
                }
                life.returnToRunning();
                if (!errorToShow)
                    return;
                QMessageBox alert(QMessageBox::Critical, QStringLiteral("VM Error"),
                                  QStringLiteral("VM Error"), QMessageBox::Ok, life.m_owner.window());
                alert.setObjectName("vmError");
                alert.setInformativeText(*errorToShow);
                AlertRunner::run(alert);
            });
        });
    });
}

void VMLifecycle::powerOffAfterFailedSave() {
    helperLog(QStringLiteral("PelkoVMHelper: The state of VM '%1' could not be saved; the VM is stopped as "
                             "a power-off would stop it, and the helper quits")
                  .arg(platform::textOfBytes(m_owner.vmName())));
    // Whoever sent the signal learns that the session was not kept.
    if (auto* application = HelperApplication::instance())
        application->setExitStatus(1);
    enterState(HelperState::stopping);
    QPointer<VMLifecycle> self = this;
    m_boot->queue()->async([self, machine = m_boot->machine(), disk = m_layout->diskURL()] {
        machine->stop([self, disk](platform::Result<void>) {
            flushDiskImage(disk);
            onMain(self, [](VMLifecycle& life) { life.handleTermination(); });
        });
    });
}

void VMLifecycle::returnToRunning() {
    if (m_state != HelperState::suspending)
        return;
    // The guest runs on with the upload that was under way, which may yet arrive whole: nothing
    // is known to be cut.
    m_owner.services().takeFilesNotSentWhole();
    showRunning(true);
}

void VMLifecycle::stop() {
    if (m_state != HelperState::running)
        return;
    if (!m_boot)
        return;
    sayWhenTheStartsLookHoldsUp(m_boot->machine(), "stop");
    if (auto* transfers = m_owner.services().fileTransferService())
        transfers->stopBegins();
    QPointer<VMLifecycle> self = this;
    m_boot->queue()->async([self, machine = m_boot->machine()] {
        try {
            machine->requestStop();
        } catch (...) {
            onMain(self, [](VMLifecycle& life) { life.terminate(); });
        }
    });
    if (!m_owner.helperToolbar())
        return;
    m_owner.helperToolbar()->setShutDownEnabled(false);
    QTimer::singleShot(3000, this, [this] {
        if (m_state == HelperState::running && m_owner.helperToolbar())
            m_owner.helperToolbar()->setShutDownEnabled(true);
    });
}

void VMLifecycle::terminate() {
    // The end is under way already, waiting on its alert: a signal or its answer takes it on.
    if (m_ending)
        return;
    if (!m_boot) {
        m_owner.requestTermination();
        return;
    }
    enterState(HelperState::stopping);
    if (auto* transfers = m_owner.services().fileTransferService())
        transfers->stopBegins();
    QPointer<VMLifecycle> self = this;
    m_boot->queue()->async([self, machine = m_boot->machine()] {
        // An error of the hard stop changes nothing: the helper ends all the same.
        machine->stop([self](platform::Result<void>) {
            onMain(self, [](VMLifecycle& life) { life.handleTermination(); });
        });
    });
}

void VMLifecycle::handleTermination() {
    if (m_ending)
        return;
    m_ending = true;
    m_owner.snapshotIconAtEnd();
    m_owner.stopServices();
    // While its alert waits for an answer this process still holds the VM (its disk and its lock),
    // so the library and the terminal tool see it as the VM's holder, in the state its window
    // shows, and a start elsewhere is not tried.
    tellUploadsCutByStop();
    tellWhatTheDiskDidNotStore();
    cleanup();
    enterState(HelperState::stopped);
    m_owner.requestTermination();
}

void VMLifecycle::tellWhatTheDiskDidNotStore() {
    const auto unstored = m_layout ? platform::guestDiskUnstoredSentence(m_layout->diskURL()) : std::nullopt;
    if (!unstored)
        return;
    const QString sentence = platform::textOfBytes(*unstored);
    helperLog(QStringLiteral("PelkoVMHelper: %1").arg(sentence));
    // A quit asked by a signal (a logout) must end rather than wait for an answer.
    const bool seen = !terminationSignalled() && AlertRunner::someoneCanAnswer();
    if (!terminationSignalled()) {
        // A guest that stopped by itself leaves the VM on its way out, not running, meanwhile.
        if (m_state == HelperState::running)
            enterState(HelperState::stopping);
        // A child of the window, so that it stays with it when another application comes forward.
        QMessageBox alert(QMessageBox::Warning, QStringLiteral("Files Not Stored"),
                          QStringLiteral("Files Not Stored"), QMessageBox::Ok, m_owner.window());
        alert.setObjectName("vmUnstoredFiles");
        alert.setInformativeText(sentence);
        AlertRunner::run(alert);
    }
    // Nobody saw it, so whoever started the helper learns of it from its status.
    if (!seen)
        if (auto* application = HelperApplication::instance())
            application->setExitStatus(1);
}

void VMLifecycle::cleanup() {
    m_owner.stopServices();
    if (m_ownsLock && m_layout) {
        kit::removeVMHolderState(*m_layout);
        kit::releaseVMLock(m_layout->pidFileURL());
        m_ownsLock = false;
        // Only now: until the lock is gone, the process it names holds the disk.
        if (m_boot)
            m_boot->releaseDisk();
    }
    if (FocusableVMView* view = m_owner.vmView())
        view->setVirtualMachine(nullptr);
}

TerminateReply VMLifecycle::shouldTerminate() {
    switch (m_state) {
        case HelperState::running:
            suspend();
            return TerminateReply::terminateCancel;
        case HelperState::starting:
        case HelperState::stopping:
        case HelperState::suspending:
            return TerminateReply::terminateCancel;
        case HelperState::stopped:
        case HelperState::failed:
            return TerminateReply::terminateNow;
    }
    return TerminateReply::terminateCancel;
}

void VMLifecycle::guestDidStop(platform::VirtualMachine&) {
    onMain(this, [](VMLifecycle& life) {
        helperLog(QStringLiteral("PelkoVMHelper: Guest did stop"));
        life.handleTermination();
    });
}

void VMLifecycle::didStopWithError(platform::VirtualMachine&, std::exception_ptr error) {
    onMain(this, [error](VMLifecycle& life) {
        helperLog(QStringLiteral("PelkoVMHelper: VM stopped with error: %1").arg(loggedSentenceOf(error)));
        life.enterState(HelperState::failed);
        life.cleanup();
        life.showErrorAndQuit(sentenceOf(error));
    });
}

}  // namespace pelko::helper
