// Starting, restoring or recovery-booting the VM, and the fatal-error road of a failed start.
#include "helper/runtime/VMLifecycle.h"

#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/VMLockClaim.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/StatusOverlay.h"
#include "kit/bundle/VMConfigurationBuilder.h"
#include "platform/virt/MACAddress.h"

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

void VMLifecycle::start() {
    if (!platform::VirtualMachine::isSupported()) {
        showErrorAndQuit(QStringLiteral("Virtualization is not supported on this Mac."));
        return;
    }
    enterState(HelperState::starting);

    std::exception_ptr failure;
    try {
        m_layout = kit::VMFileLayout(*m_owner.vmBundlePath());
        auto config = m_owner.configWriter()->load();

        VMLockClaim::refuseLiveOwner(*m_layout, m_owner.vmName());
        m_owner.adoptIconMode(config.iconMode);

        if (!config.macAddress) {
            const auto address = platform::MACAddress::randomLocallyAdministered().string();
            config = m_owner.configWriter()->update([&address](kit::VMStoredConfig& stored) {
                if (!stored.macAddress)
                    stored.macAddress = address;
            });
        }

        resolveMissingSharedFolders(config);

        const auto configuration =
            kit::VMConfigurationBuilder(*m_layout, config).makeConfiguration(false, false, std::nullopt);
        m_vmQueue = platform::DispatchQueue::makeSerial("pelkovm.helper." + m_owner.vmName());
        m_virtualMachine = std::make_shared<platform::VirtualMachine>(configuration, m_vmQueue);
        m_virtualMachine->setDelegate(this);

        // A restore never boots into recovery.
        const bool restore = config.isSuspended && std::filesystem::exists(m_layout->suspendStateURL());
        VMLockClaim::claim(*m_layout, m_owner.vmName());
        m_ownsLock = true;

        // The guest comes up on other threads while the window is made; its outcome reaches
        // this thread only after that.
        if (restore)
            resume();
        else
            startMachine();

        m_owner.createWindow();
        m_owner.statusOverlay()->setCurrentState(
            restore ? StatusOverlay::OverlayState::info(QStringLiteral("Resuming..."))
                    : StatusOverlay::OverlayState::starting());
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    helperLog(QStringLiteral("PelkoVMHelper: Failed to start VM: %1").arg(sentenceOf(failure)));
    showErrorAndQuit(sentenceOf(failure));
}

void VMLifecycle::resolveMissingSharedFolders(kit::VMStoredConfig& config) {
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
        if (!std::filesystem::is_directory(path, error))
            missing.push_back(path);
    }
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

void VMLifecycle::startMachine() {
    QPointer<VMLifecycle> self = this;
    auto completion = [self](platform::Result<void> result) {
        platform::DispatchQueue::main().async([self, result] {
            if (self)
                self->handleStartResult(result);
        });
    };
    m_vmQueue->async([machine = m_virtualMachine, recovery = m_owner.bootToRecovery(), completion] {
        if (recovery)
            machine->start(platform::MacOSVirtualMachineStartOptions{.startUpFromMacOSRecovery = true},
                           completion);
        else
            machine->start(completion);
    });
}

VMLifecycle::VMLifecycle(HelperAppDelegate& owner) : m_owner(owner) {}

VMLifecycle::~VMLifecycle() {
    if (m_virtualMachine)
        m_virtualMachine->setDelegate(nullptr);
}

void VMLifecycle::enterState(HelperState state) {
    m_state = state;
    m_owner.postStateChange();
}

void VMLifecycle::resume() {
    if (!m_virtualMachine || !m_vmQueue || !m_layout)
        return;
    QPointer<VMLifecycle> self = this;
    const auto saveFile = m_layout->suspendStateURL();
    m_vmQueue->async([self, machine = m_virtualMachine, saveFile] {
        machine->restoreMachineState(saveFile, [self, machine, saveFile](platform::Result<void> restored) {
            if (!restored.ok()) {
                platform::DispatchQueue::main().async([self, error = restored.error()] {
                    if (self)
                        self->handleStartFailure(error);
                });
                return;
            }
            machine->resume([self, saveFile](platform::Result<void> resumed) {
                platform::DispatchQueue::main().async([self, saveFile, resumed] {
                    if (!self)
                        return;
                    if (!resumed.ok()) {
                        self->handleStartFailure(resumed.error());
                        return;
                    }
                    std::error_code ignored;
                    std::filesystem::remove(saveFile, ignored);
                    try {
                        self->m_owner.configWriter()->update(
                            [](kit::VMStoredConfig& config) { config.isSuspended = false; });
                    } catch (const std::exception&) {
                        // The next start finds no save file and boots normally.
                    }
                    self->handleStartResult(platform::Result<void>::success());
                });
            });
        });
    });
}

void VMLifecycle::handleStartResult(const platform::Result<void>& result) {
    if (!result.ok()) {
        handleStartFailure(result.error());
        return;
    }
    showRunning();
    m_owner.presentWindow();
    helperLog(QStringLiteral("PelkoVMHelper: VM '%1' is now running")
                  .arg(QString::fromStdString(m_owner.vmName())));
    // A signal that came while the VM was starting was put off until now, not dropped.
    if (auto* application = HelperApplication::instance(); application && application->terminationSignalled())
        m_owner.requestTermination();
}

void VMLifecycle::showRunning() {
    enterState(HelperState::running);
    m_owner.updateWindowTitle();
    if (m_owner.helperToolbar())
        m_owner.helperToolbar()->setVMRunning(true);
    m_owner.statusOverlay()->setCurrentState(StatusOverlay::OverlayState::hidden());
    m_owner.startServices();
}

void VMLifecycle::handleStartFailure(std::exception_ptr error) {
    handleRunFailure(QStringLiteral("PelkoVMHelper: Failed to start VM: "), error);
}

void VMLifecycle::handleRunFailure(const QString& logPrefix, std::exception_ptr error) {
    helperLog(logPrefix + sentenceOf(error));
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
