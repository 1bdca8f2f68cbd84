// Starting, restoring or recovery-booting the VM, and the fatal-error road of a failed start.
#include "helper/runtime/VMLifecycle.h"

#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/StatusOverlay.h"
#include "kit/bundle/VMHolderState.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/text/ByteText.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace pelko::helper {

namespace {

QString sentenceOf(std::exception_ptr error) {
    return QString::fromStdString(platform::describeError(error));
}

// For the log, with the bytes of a path that is not UTF-8 kept, so that its escaping shows them.
QString loggedSentenceOf(std::exception_ptr error) {
    return platform::textOfBytes(platform::describeError(error));
}

QString missingFoldersText(const std::vector<std::string>& missing) {
    const bool several = missing.size() != 1;
    QStringList paths;
    for (const auto& path : missing)
        paths << QString::fromStdString(path);
    return QStringLiteral("The following shared folder path") +
           (several ? QStringLiteral("s do") : QStringLiteral(" does")) + QStringLiteral(" not exist:\n\n") +
           paths.join('\n') + QStringLiteral("\n\nBoot anyway? The missing folder") +
           (several ? QStringLiteral("s") : QString()) +
           QStringLiteral(" will be removed from the configuration.");
}

}  // namespace

void VMLifecycle::start(std::unique_ptr<VMBoot> early) {
    if (!platform::VirtualMachine::isSupported()) {
        showErrorAndQuit(QStringLiteral("Virtualization is not supported on this computer."));
        return;
    }
    enterState(HelperState::starting);

    std::unique_ptr<VMBoot> boot = std::move(early);
    if (!boot) {
        boot = std::make_unique<VMBoot>(LaunchArguments{.vmBundlePath = *m_owner.vmBundlePath(),
                                                        .bootToRecovery = m_owner.bootToRecovery()},
                                        m_owner.configWriter());
        boot->prepare();
    }
    m_layout = boot->layout();
    if (boot->ownerChecked())
        m_owner.adoptIconMode(boot->config()->iconMode);

    std::exception_ptr failure = boot->failure();
    if (!failure && !boot->launchTried()) {
        try {
            auto config = *boot->config();
            resolveMissingSharedFolders(config);
            boot->launch(config);
            failure = boot->failure();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to start VM: %1").arg(loggedSentenceOf(failure)));
        showErrorAndQuit(sentenceOf(failure));
        return;
    }

    if (m_boot)
        m_boot->forget();
    m_boot = std::move(boot);
    m_ownsLock = true;
    publishHolderState();
    const bool restore = m_boot->restoring();
    QPointer<VMLifecycle> self = this;
    m_boot->handOver(*this, [self, restore](platform::Result<void> result) {
        platform::DispatchQueue::main().async([self, restore, result] {
            if (!self)
                return;
            if (restore && result.ok())
                self->forgetSavedState();
            self->handleStartResult(result);
        });
    });

    // The guest comes up on other threads while the window is made; its outcome reaches this
    // thread only after that.
    m_owner.createWindow();
    m_owner.statusOverlay()->setCurrentState(
        restore ? StatusOverlay::OverlayState::info(QStringLiteral("Resuming..."))
                : StatusOverlay::OverlayState::starting());
}

void VMLifecycle::resolveMissingSharedFolders(kit::VMStoredConfig& config) {
    const std::vector<std::string> missing = VMBoot::missingSharedFolders(config);
    if (missing.empty())
        return;

    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Shared Folder Not Found"),
                      QStringLiteral("Shared Folder Not Found"));
    alert.setObjectName("sharedFolderNotFound");
    alert.setInformativeText(missingFoldersText(missing));
    QPushButton* bootAnyway = alert.addButton(QStringLiteral("Boot Anyway"), QMessageBox::AcceptRole);
    QPushButton* quit = alert.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
    alert.setDefaultButton(bootAnyway);
    alert.setEscapeButton(quit);
    if (AlertRunner::run(alert) != bootAnyway) {
        enterState(HelperState::stopped);
        // The "stopped" post must leave before the process does.
        m_owner.flushNotifications();
        std::fflush(nullptr);
        ::_exit(0);
    }

    const auto isMissing = [&missing](const std::string& path) {
        return std::find(missing.begin(), missing.end(), path) != missing.end();
    };
    config = m_owner.configWriter()->update([&isMissing](kit::VMStoredConfig& stored) {
        std::erase_if(stored.sharedFolders,
                      [&isMissing](const auto& folder) { return isMissing(folder.path); });
        if (stored.sharedFolderPath && isMissing(*stored.sharedFolderPath))
            stored.sharedFolderPath.reset();
    });
}

VMLifecycle::VMLifecycle(HelperAppDelegate& owner) : m_owner(owner) {}

VMLifecycle::~VMLifecycle() {
    if (m_boot)
        m_boot->forget();
}

void VMLifecycle::enterState(HelperState state) {
    m_state = state;
    // The title says what the library's row and quenby say, on every road into a state.
    m_owner.updateWindowTitle();
    // Written before the post: whoever hears of a later state after reading this one has it.
    publishHolderState();
    m_owner.postStateChange();
}

void VMLifecycle::publishHolderState() {
    if (!m_ownsLock || !m_layout)
        return;
    const auto published = kit::vmHolderStateFromRawValue(rawValue(m_state).toStdString());
    if (!published) {
        kit::removeVMHolderState(*m_layout);
        return;
    }
    try {
        kit::writeVMHolderState(*m_layout, std::int32_t(::getpid()), *published);
    } catch (const std::exception& error) {
        // The library and quenby then read the VM as running while it is held.
        helperLog(QStringLiteral("PelkoVMHelper: The state of VM '%1' could not be published: %2")
                      .arg(platform::textOfBytes(m_owner.vmName()), platform::textOfBytes(error.what())));
    }
}

void VMLifecycle::forgetSavedState() {
    if (!m_layout)
        return;
    std::error_code ignored;
    std::filesystem::remove(m_layout->suspendStateURL(), ignored);
    try {
        m_owner.configWriter()->update([](kit::VMStoredConfig& config) { config.isSuspended = false; });
    } catch (const std::exception&) {
        // The next start finds no save file and boots normally.
    }
}

void VMLifecycle::handleStartResult(const platform::Result<void>& result) {
    if (!result.ok()) {
        handleStartFailure(result.error());
        return;
    }
    showRunning(m_boot && m_boot->restoring());
    m_owner.presentWindow();
    helperLog(
        QStringLiteral("PelkoVMHelper: VM '%1' is now running").arg(platform::textOfBytes(m_owner.vmName())));
    // A working copy the start could not clear was set aside: where it is now.
    if (const auto setAside =
            m_layout ? platform::guestDiskSetAsideSentence(m_layout->diskURL()) : std::nullopt)
        helperLog(QStringLiteral("PelkoVMHelper: %1").arg(platform::textOfBytes(*setAside)));
    tellUploadsCutByLastSuspend();
    // A signal that came while the VM was starting was put off until now, not dropped.
    if (auto* application = HelperApplication::instance(); application && application->terminationSignalled())
        m_owner.requestTermination();
}

void VMLifecycle::showRunning(bool continuesSession) {
    enterState(HelperState::running);
    if (m_owner.helperToolbar())
        m_owner.helperToolbar()->setVMRunning(true);
    m_owner.statusOverlay()->setCurrentState(StatusOverlay::OverlayState::hidden());
    m_owner.startServices(continuesSession);
}

void VMLifecycle::handleStartFailure(std::exception_ptr error) {
    handleRunFailure(QStringLiteral("PelkoVMHelper: Failed to start VM: "), error);
}

void VMLifecycle::handleRunFailure(const QString& logPrefix, std::exception_ptr error) {
    helperLog(logPrefix + loggedSentenceOf(error));
    cleanup();
    showErrorAndQuit(sentenceOf(error));
}

void VMLifecycle::showErrorAndQuit(const QString& message) {
    m_lastErrorMessage = message;
    enterState(HelperState::failed);
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("VM Error"), QStringLiteral("VM Error"),
                      QMessageBox::Ok);
    alert.setObjectName("vmError");
    alert.setInformativeText(message);
    const bool seen = AlertRunner::someoneCanAnswer();
    AlertRunner::run(alert);
    // Nobody saw the failure, so whoever started the helper learns of it from its status.
    if (!seen)
        if (auto* application = HelperApplication::instance())
            application->setExitStatus(1);
    m_owner.requestTermination();
}

}  // namespace pelko::helper
