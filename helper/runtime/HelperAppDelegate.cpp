// Launch, the state's notifications, the command observers, the VM menu's actions and the end of
// the application.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/common/HelperNotifications.h"
#include "helper/runtime/FileManagerIcon.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/LaunchArguments.h"
#include "helper/runtime/WindowStateSaver.h"
#include "helper/ui/AlertRunner.h"
#include "helper/ui/DockIcon.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "kit/bundle/MainBundle.h"
#include "kit/bundle/StableHash.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/SessionBus.h"
#include "platform/text/ByteText.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <sys/prctl.h>
#include <unistd.h>

namespace pelko::helper {

namespace {

void setProcessName(const std::string& name) {
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(name));
}

}  // namespace

HelperAppDelegate::HelperAppDelegate()
    : m_toolbarAdapter(std::make_unique<HelperToolbarAdapter>(*this)),
      m_dockIcon(std::make_unique<DockIcon>([this](const QImage& image) { setDockImage(image); })),
      m_fileManagerIcon(std::make_unique<FileManagerIcon>()),
      m_windowConfigQueue(platform::DispatchQueue::makeSerial("org.pelkovm.helper.windowConfig",
                                                              platform::QualityOfService::utility)),
      m_lifecycle(std::make_unique<VMLifecycle>(*this)),
      m_services(std::make_unique<GuestServices>(*this)) {}

HelperAppDelegate::~HelperAppDelegate() {
    m_windowStateSaver.reset();
    if (m_window)
        m_window->setWindowDelegate(nullptr);
    if (m_vmView)
        m_vmView->setFileTransferDelegate(nullptr);
}

platform::DistributedNotificationCenter* HelperAppDelegate::center() {
    if (!m_centerLookedUp) {
        m_centerLookedUp = true;
        try {
            m_center = &platform::DistributedNotificationCenter::defaultCenter();
        } catch (const std::exception& error) {
            helperLog(QStringLiteral("PelkoVMHelper: Notifications are unavailable: %1")
                          .arg(platform::textOfBytes(error.what())));
        }
    }
    return m_center;
}

void HelperAppDelegate::flushNotifications() {
    if (!m_center)
        return;
    // Messages of one connection reach the bus in order, so the answer to this call comes back
    // only after every earlier post was taken. A bus that does not answer at once is not waited
    // for: it holds the posts, and this process is on its way out.
    platform::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                       QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
        QDBus::Block, platform::sessionBusFlushTimeoutMs);
}

void HelperAppDelegate::applicationDidFinishLaunching(const QStringList& arguments,
                                                      std::unique_ptr<VMBoot> early) {
    const auto launch = LaunchArguments::parse(arguments, kit::MainBundle::current().bundleURL());
    if (launch.isUITesting) {
        m_isUITesting = true;
        m_vmName = "macOS Sequoia";
        setProcessName(m_vmName);
        setupMenuBar();
        setupUITestingWindow(arguments);
        return;
    }

    m_vmBundleURL = launch.vmBundlePath;
    m_vmName = launch.vmName();
    setProcessName(m_vmName);
    m_bootToRecovery = launch.bootToRecovery;
    // The toolkit took its own options out of the arguments; an early boot read them before.
    if (early && !(early->arguments() == launch))
        early.reset();
    if (early) {
        m_configWriter = early->configWriter();
    } else {
        helperLog(QStringLiteral("PelkoVMHelper: Starting VM '%1' from %2")
                      .arg(platform::textOfBytes(m_vmName), platform::textOfBytes(*m_vmBundleURL)));
        m_configWriter =
            std::make_shared<BundleConfigWriter>(kit::VMFileLayout(*m_vmBundleURL), m_windowConfigQueue);
    }
    m_windowStateSaver = std::make_unique<WindowStateSaver>(m_configWriter);
    // The menu bar comes with the window, which is made while the guest starts. The icon is
    // shown from the start, also when the start is refused.
    loadCustomIcon();
    registerNotifications();
    m_lifecycle->start(std::move(early));
}

void HelperAppDelegate::postStateChange() {
    if (!m_vmBundleURL)
        return;
    const std::string& path = *m_vmBundleURL;
    const State state = m_lifecycle->state();
    helperLog(QStringLiteral("PelkoVMHelper: Posting state '%1' for hash %2")
                  .arg(rawValue(state), QString::fromStdString(kit::stableHash(path))));
    helperLog(QStringLiteral("PelkoVMHelper: Bundle path: %1").arg(platform::textOfBytes(path)));
    const auto error = state == State::failed ? m_lifecycle->lastErrorMessage() : std::nullopt;
    auto* notificationCenter = center();
    if (!notificationCenter)
        return;
    try {
        notificationCenter->post(
            HelperNotifications::stateName(path),
            HelperNotifications::stateUserInfo(rawValue(state), path, ::getpid(), error));
    } catch (const std::exception& failure) {
        helperLog(QStringLiteral("PelkoVMHelper: %1").arg(platform::textOfBytes(failure.what())));
    }
}

void HelperAppDelegate::registerNotifications() {
    auto* notificationCenter = center();
    if (!notificationCenter || !m_vmBundleURL)
        return;
    QPointer<HelperAppDelegate> self = this;
    notificationCenter->addObserver(HelperNotifications::stopName(*m_vmBundleURL), [self](const auto&) {
        if (self)
            self->stopVM();
    });
    notificationCenter->addObserver(HelperNotifications::suspendName(*m_vmBundleURL), [self](const auto&) {
        if (self)
            self->suspendVM();
    });
    notificationCenter->addObserver(HelperNotifications::terminateName(*m_vmBundleURL), [self](const auto&) {
        if (self)
            self->terminateVM();
    });
    // The library opens a VM that runs already: the application is opened again.
    notificationCenter->addObserver(HelperNotifications::activateName(*m_vmBundleURL), [self](const auto&) {
        if (self)
            self->applicationShouldHandleReopen();
    });
}

void HelperAppDelegate::updateWindowTitle() {
    if (!m_window)
        return;
    const QString name = QString::fromStdString(m_vmName);
    if (state() == State::running)
        m_window->setWindowTitle(name);
    else if (state() == State::suspending)
        m_window->setWindowTitle(name + QStringLiteral(" - Suspending..."));
    else if (state() == State::stopping)
        m_window->setWindowTitle(name + QStringLiteral(" - Stopping..."));
}

void HelperAppDelegate::startVMAction() {
    if (m_isUITesting || (state() != State::stopped && state() != State::failed))
        return;
    m_lifecycle->start();
}

void HelperAppDelegate::suspendVMAction() {
    suspendVM();
}

void HelperAppDelegate::shutdownVMAction() {
    stopVM();
}

void HelperAppDelegate::terminateVMAction() {
    auto* alert =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Terminate Virtual Machine?"),
                        QStringLiteral("Terminate Virtual Machine?"), QMessageBox::NoButton, m_window.get());
    alert->setObjectName("terminateConfirmation");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setInformativeText(
        QStringLiteral("This will immediately force stop the VM. Any unsaved work in the "
                       "guest will be lost.\n\nUse \"Shut Down\" for a graceful shutdown "
                       "instead."));
    QPushButton* terminate = alert->addButton(QStringLiteral("Terminate"), QMessageBox::DestructiveRole);
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setEscapeButton(cancel);
    if (AlertRunner::someoneCanAnswer() && m_window && m_window->isVisible()) {
        alert->setWindowModality(Qt::WindowModal);
        connect(alert, &QMessageBox::finished, this, [this, alert, terminate] {
            if (alert->clickedButton() == terminate)
                terminateVM();
        });
        alert->open();
        return;
    }
    const bool confirmed = AlertRunner::run(*alert) == terminate;
    alert->close();
    if (confirmed)
        terminateVM();
}

void HelperAppDelegate::applicationWillTerminate() {
    helperLog(QStringLiteral("PelkoVMHelper: Terminating for VM '%1'").arg(platform::textOfBytes(m_vmName)));
    m_lifecycle->cleanup();
    flushNotifications();
}

void HelperAppDelegate::startServices(bool continuesSession) {
    if (m_lifecycle->virtualMachine() && m_lifecycle->queue())
        m_services->start(m_lifecycle->virtualMachine(), m_lifecycle->queue(), continuesSession);
}

void HelperAppDelegate::stopServices() {
    m_services->stop();
}

void HelperAppDelegate::requestTermination() {
    if (auto* application = HelperApplication::instance())
        application->terminate();
}

}  // namespace pelko::helper
