#include "helper/runtime/GuestServices.h"

#include "helper/common/HelperLog.h"
#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "platform/settings/UserDefaults.h"
#include "platform/text/ByteText.h"
#include "platform/virt/RuntimeFolder.h"

#include <QEvent>

#include <functional>
#include <utility>

namespace pelko::helper {

namespace {

// The window's became-key or resigned-key notification: Qt tells a window that it gained or lost
// activation by an event.
class WindowActivationObserver : public QObject {
public:
    WindowActivationObserver(QObject* window, QEvent::Type type, std::function<void()> onChange)
        : m_type(type), m_onChange(std::move(onChange)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == m_type)
            m_onChange();
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_onChange;
};

// Calls `deliver` on the receiver after every change the source announces and once for the value
// it holds now, always on a later turn of the main loop. Both end when either of them goes.
template <typename Source, typename Signal>
QMetaObject::Connection subscribe(Source* source, Signal changed, QObject* receiver,
                                  const std::function<void()>& deliver) {
    QMetaObject::invokeMethod(receiver, deliver, Qt::QueuedConnection);
    return QObject::connect(source, changed, receiver, deliver, Qt::QueuedConnection);
}

}  // namespace

GuestServices::GuestServices(HelperAppDelegate& owner) : m_owner(owner) {}

GuestServices::~GuestServices() = default;

void GuestServices::start(const std::shared_ptr<platform::VirtualMachine>& machine,
                          const std::shared_ptr<platform::DispatchQueue>& queue, bool continuesSession) {
    m_pelkoClient = std::make_shared<PelkoClient>(machine, queue);

    // A socket that cannot listen is the server's own affair: it logs why, and the rest goes on.
    auto hostAPIService = std::make_unique<HostAPIService>(m_owner.vmName());
    hostAPIService->start(m_pelkoClient, m_owner.window());
    m_hostAPIService = std::move(hostAPIService);

    auto healthCheckService = std::make_unique<HealthCheckService>();
    healthCheckService->start(m_pelkoClient);
    m_healthCheckService = std::move(healthCheckService);
    m_healthCheckCancellable =
        subscribe(m_healthCheckService.get(), &HealthCheckService::statusChanged, this, [this] {
            if (m_healthCheckService && m_owner.helperToolbar())
                m_owner.helperToolbar()->setGuestToolsStatus(m_healthCheckService->status());
        });

    m_portForwardService = std::make_unique<PortForwardService>(machine);
    const auto forwards = loadPortForwards();
    std::optional<kit::NetworkConfig> network;
    if (m_owner.layout() && m_owner.configWriter()) {
        try {
            network = m_owner.configWriter()->load().networkConfig;
        } catch (const std::exception&) {
            // The forwards' load has said why; an unreadable record counts as NAT.
        }
    }
    if (network && network->mode == kit::NetworkMode::bridged) {
        helperLog(QStringLiteral("PelkoVMHelper: Port forwarding disabled (bridged mode)"));
        if (network->bridgeInterfaceIdentifier) {
            m_bridgeMonitorService =
                std::make_unique<BridgeMonitorService>(machine, queue, *network->bridgeInterfaceIdentifier);
            m_bridgeMonitorService->start();
        }
    } else {
        // The service starts only the enabled ones.
        if (!forwards.empty())
            m_portForwardService->start(forwards);
        helperLog(QStringLiteral("PelkoVMHelper: Port forwarding enabled (NAT mode)"));
    }
    m_portForwardsAtLastSave = m_portForwardService->activeForwards();
    m_owner.toolbarAdapter().updatePortForwards();

    m_folderShareService = std::make_unique<FolderShareService>(machine, queue);
    m_folderShareService->start(loadSharedFolders());
    m_owner.toolbarAdapter().updateSharedFolders();

    const auto& bundle = m_owner.vmBundlePath();
    const std::optional<HelperVMSettings> settings =
        bundle ? std::optional<HelperVMSettings>(std::in_place, platform::UserDefaults::standard(), *bundle)
               : std::nullopt;
    startClipboardSync(settings, continuesSession);
    watchWindowFocus();

    m_fileTransferService = std::make_unique<FileTransferService>();
    m_fileTransferService->configure(m_pelkoClient);

    auto eventStreamService = std::make_unique<EventStreamService>();
    eventStreamService->start(m_pelkoClient);
    m_eventStreamService = std::move(eventStreamService);
    subscribeToEventStream();

    m_autoPortMapService = std::make_unique<AutoPortMapService>();
    // Every saved forward, enabled or not, keeps its host port from the automatic mapping.
    m_autoPortMapService->start(m_portForwardService.get(), m_eventStreamService.get(), forwards);
    const bool autoPortMap = settings ? settings->autoPortMap() : true;
    m_autoPortMapService->setEnabled(autoPortMap);
    if (m_owner.helperToolbar())
        m_owner.helperToolbar()->setAutoPortMapEnabled(autoPortMap);
    subscribeToAutoPortMap();

    helperLog(QStringLiteral("PelkoVMHelper: Services started for '%1'")
                  .arg(platform::textOfBytes(m_owner.vmName())));
}

void GuestServices::startClipboardSync(const std::optional<HelperVMSettings>& settings,
                                       bool continuesSession) {
    const auto& bundle = m_owner.vmBundlePath();
    m_clipboardSyncService = std::make_unique<ClipboardSyncService>(bundle.value_or(std::string()));
    m_clipboardSyncService->configure(m_pelkoClient);
    if (settings) {
        if (const auto mode = settings->clipboardSyncMode()) {
            m_clipboardSyncService->setSyncMode(*mode);
            if (m_owner.helperToolbar())
                m_owner.helperToolbar()->setClipboardSyncMode(QString::fromUtf8(mode->rawValue()));
        }
    }
    if (!bundle)
        return;
    // Taken on every start, so that a record of an older suspend never outlives the next start.
    std::optional<ClipboardResumeRecord> record;
    try {
        record = ClipboardResumeRecord::take(platform::RuntimeFolder::baseFolder(), *bundle);
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: The clipboard record cannot be read: %1")
                      .arg(platform::textOfBytes(error.what())));
    }
    if (record && continuesSession)
        m_clipboardSyncService->resumeFrom(*record);
}

void GuestServices::keepClipboardRecord() {
    const auto& bundle = m_owner.vmBundlePath();
    if (!m_clipboardSyncService || !bundle || m_owner.state() != HelperState::suspending)
        return;
    try {
        const auto folder = platform::RuntimeFolder::baseFolder();
        try {
            m_clipboardSyncService->resumeRecord().save(folder, *bundle);
        } catch (...) {
            // A record of an earlier suspend must not stand for this one.
            ClipboardResumeRecord::discard(folder, *bundle);
            throw;
        }
    } catch (const std::exception& error) {
        // The resume then deals with the clipboards as a fresh start does.
        helperLog(QStringLiteral("PelkoVMHelper: The clipboard record cannot be kept: %1")
                      .arg(platform::textOfBytes(error.what())));
    }
}

std::vector<std::string> GuestServices::takeFilesNotSentWhole() {
    return std::exchange(m_filesNotSentWhole, {});
}

void GuestServices::watchWindowFocus() {
    HelperWindow* window = m_owner.window();
    if (!window)
        return;
    // Without the became-key gate the host's clipboard never reaches the guest. The observers are
    // this object's own, so they never outlive it.
    m_windowFocusObservers.push_back(std::make_unique<WindowActivationObserver>(
        window, QEvent::WindowActivate, [this] { m_owner.toolbarAdapter().handleClipboardOnFocus(); }));
    m_windowFocusObservers.push_back(
        std::make_unique<WindowActivationObserver>(window, QEvent::WindowDeactivate, [this] {
            if (m_clipboardSyncService)
                m_clipboardSyncService->windowDidResignKey();
        }));
}

// A change that arrives after the services stopped finds none and is dropped.
void GuestServices::subscribeToEventStream() {
    m_fileTransferCancellable =
        subscribe(m_eventStreamService.get(), &EventStreamService::queuedGuestFilesChanged, this, [this] {
            if (!m_eventStreamService)
                return;
            const auto& paths = m_eventStreamService->queuedGuestFiles();
            if (m_fileTransferService)
                m_fileTransferService->updateQueuedFiles(paths);
            if (HelperToolbar* toolbar = m_owner.helperToolbar()) {
                // The names follow every change, so an open "Files from Guest" popover lists
                // every file that Save fetches.
                if (!paths.empty())
                    toolbar->setQueuedFileNames(HelperToolbarAdapter::queuedFileNames(paths));
                toolbar->setQueuedFileCount(int(paths.size()));
            }
        });
    m_fileCountCancellable = subscribe(
        m_fileTransferService.get(), &FileTransferService::queuedGuestFileCountChanged, this, [this] {
            if (m_fileTransferService && m_owner.helperToolbar())
                m_owner.helperToolbar()->setQueuedFileCount(m_fileTransferService->queuedGuestFileCount());
        });
    m_urlPermissionCancellable =
        subscribe(m_eventStreamService.get(), &EventStreamService::pendingURLsChanged, this, [this] {
            if (m_eventStreamService)
                m_owner.toolbarAdapter().handlePendingURLs(m_eventStreamService->pendingURLs());
        });
    m_foregroundAppCancellable =
        subscribe(m_eventStreamService.get(), &EventStreamService::foregroundAppChanged, this, [this] {
            if (m_eventStreamService)
                m_owner.handleForegroundAppChange(m_eventStreamService->foregroundApp());
        });
}

void GuestServices::subscribeToAutoPortMap() {
    m_autoPortMapCancellable =
        subscribe(m_autoPortMapService.get(), &AutoPortMapService::autoMappedPortsChanged, this,
                  [this] { m_owner.toolbarAdapter().updatePortForwards(); });
    // A program the guest names after its port was shown is named in the rows already up.
    m_processNamesCancellable =
        subscribe(m_autoPortMapService.get(), &AutoPortMapService::processNamesChanged, this, [this] {
            if (!m_autoPortMapService)
                return;
            m_owner.toolbarAdapter().updatePortForwards();
            if (m_owner.helperToolbar())
                m_owner.helperToolbar()->setPortForwardProcessNames(m_autoPortMapService->processNames());
        });
    // The Ports popover open at the moment of the change goes along: the change arrives on a
    // later turn, when the person may have opened a Ports popover that it must leave alone
    // (closing the notice by clicking Ports acknowledges the notice's ports).
    const auto deliverLater = [this] {
        std::weak_ptr<const PopoverContent> openWhenSent;
        if (m_owner.helperToolbar())
            openWhenSent = m_owner.helperToolbar()->openPortsPopover();
        QMetaObject::invokeMethod(
            this,
            [this, openWhenSent] {
                if (m_autoPortMapService) {
                    const auto& ports = m_autoPortMapService->newlyForwardedPorts();
                    m_owner.toolbarAdapter().handleNewlyForwardedPorts({ports.begin(), ports.end()},
                                                                       openWhenSent);
                }
            },
            Qt::QueuedConnection);
    };
    deliverLater();
    m_newlyForwardedCancellable = QObject::connect(
        m_autoPortMapService.get(), &AutoPortMapService::newlyForwardedPortsChanged, this, deliverLater);
    m_blockedPortsCancellable =
        subscribe(m_autoPortMapService.get(), &AutoPortMapService::blockedPortsChanged, this, [this] {
            if (m_autoPortMapService)
                m_owner.toolbarAdapter().updateBlockedPortsDisplay(m_autoPortMapService->blockedPorts());
        });
}

void GuestServices::stop() {
    for (auto* subscription : {&m_newlyForwardedCancellable, &m_blockedPortsCancellable,
                               &m_autoPortMapCancellable, &m_processNamesCancellable}) {
        QObject::disconnect(*subscription);
        *subscription = {};
    }
    // Takes its forwards away from the port-forward service, which must still be there.
    if (m_autoPortMapService)
        m_autoPortMapService->stop();
    m_autoPortMapService.reset();

    QObject::disconnect(m_healthCheckCancellable);
    m_healthCheckCancellable = {};
    if (m_healthCheckService)
        m_healthCheckService->stop();
    m_healthCheckService.reset();
    if (m_owner.helperToolbar())
        m_owner.helperToolbar()->setGuestToolsStatus(kit::GuestToolsStatus::connecting);

    if (m_portForwardService)
        m_portForwardService->stop();
    m_portForwardService.reset();
    m_portForwardsAtLastSave.clear();

    if (m_bridgeMonitorService)
        m_bridgeMonitorService->stop();
    m_bridgeMonitorService.reset();

    if (m_folderShareService)
        m_folderShareService->stop();
    m_folderShareService.reset();

    m_windowFocusObservers.clear();

    keepClipboardRecord();
    if (m_clipboardSyncService)
        m_clipboardSyncService->stop();
    m_clipboardSyncService.reset();

    for (auto* subscription : {&m_fileTransferCancellable, &m_fileCountCancellable,
                               &m_urlPermissionCancellable, &m_foregroundAppCancellable}) {
        QObject::disconnect(*subscription);
        *subscription = {};
    }
    if (m_fileTransferService)
        for (std::string& file : m_fileTransferService->filesNotSentWhole())
            m_filesNotSentWhole.push_back(std::move(file));
    m_fileTransferService.reset();

    // While the event stream, the automation server and the client are still there.
    m_owner.showStillDockIcon();

    if (m_eventStreamService)
        m_eventStreamService->stop();
    m_eventStreamService.reset();

    // Closes the socket and removes its file, so no outside request reaches a VM on its way down.
    if (m_hostAPIService)
        m_hostAPIService->stop();
    m_hostAPIService.reset();

    // Last: every service above held it until it stopped.
    m_pelkoClient.reset();
}

}  // namespace pelko::helper
