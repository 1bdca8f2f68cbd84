// The guest agent client and the services of a running VM: built in a fixed order each time the VM
// enters running, and taken down in a fixed order before it is suspended and when the helper ends;
// the VM's saved forwards and shared folders, and the per-VM settings that belong to the services.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HelperLog.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/PortForwardRecordUpdate.h"
#include "helper/ui/DockIcon.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "platform/settings/UserDefaults.h"

#include <QEvent>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <functional>

namespace pelko::helper {

namespace {

// The window's became-key or resigned-key notification: Qt tells a window that it gained or lost
// activation by an event.
class WindowActivationObserver : public QObject {
public:
    // Installs itself on the window and takes no parent, so the caller owns it. Qt drops an event
    // filter when the filter object is destroyed, which makes destroying the observer enough to
    // end the notifications.
    WindowActivationObserver(QObject* window, QEvent::Type type, std::function<void()> onChange)
        : m_type(type), m_onChange(std::move(onChange)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The watched object needs no check, because the constructor installs the filter on one
        // window only.
        if (event->type() == m_type)
            m_onChange();
        // False lets the window go on to handle the event itself; true would swallow the
        // activation change.
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_onChange;
};

// Calls `deliver` after every change the source announces and once for the value it holds now,
// always on a later turn of the main loop. Both end when the source goes.
template <typename Source, typename Signal>
QMetaObject::Connection subscribe(Source* source, Signal changed, const std::function<void()>& deliver) {
    // Queued like the later deliveries, so the first call cannot run in the middle of
    // startServices, when later services are still unset. This call is not part of the returned
    // connection: disconnecting leaves it pending, and destroying the source drops it.
    QMetaObject::invokeMethod(source, deliver, Qt::QueuedConnection);
    // `deliver` takes no arguments, so the callbacks read the source's state when they run. Two
    // changes before the loop turns therefore give two calls that both see the newer value.
    return QObject::connect(source, changed, source, deliver, Qt::QueuedConnection);
}

// One write of the record after every earlier one of this process, so that no save puts back
// what another changed meanwhile; only its outcome is logged.
void writeRecordInBackground(const BundleConfigWriter& writer,
                             std::function<QString(kit::VMStoredConfig&)> change, QString failurePrefix) {
    // The job holds its own copies of the layout, the change and the prefix, so it does not depend
    // on the caller's objects when it runs later.
    writer.queue()->async(
        [layout = writer.layout(), change = std::move(change), failurePrefix = std::move(failurePrefix)] {
            // There is no caller left to catch an exception by the time the job runs, so failures
            // of load, change and save all end here as one log line.
            try {
                const kit::VMConfigStore store(layout);
                // The record is read inside the job, not when the write was requested, so `change`
                // works on what earlier jobs have saved and touches only its own fields.
                auto config = store.load();
                // The line is composed before the save but logged after it: if save throws, the
                // failure line appears instead.
                const QString successLine = change(config);
                store.save(config);
                helperLog(successLine);
            } catch (const std::exception& error) {
                helperLog(failurePrefix + QString::fromUtf8(error.what()));
            }
        });
}

}  // namespace

// Keeps the order and any duplicates, so the names match the paths one for one:
// "/home/a/report.txt" gives "report.txt".
QStringList HelperAppDelegate::queuedFileNames(const std::vector<std::string>& paths) {
    QStringList names;
    for (const auto& path : paths)
        names << QString::fromStdString(std::filesystem::path(path).filename().string());
    return names;
}

// The order follows the dependencies. The guest client comes first because most services take it,
// and the automatic port mapping comes late because it needs both the port-forward service and the
// event stream. Toolbar updates go through null checks, since the toolbar may be absent.
void HelperAppDelegate::startServices() {
    if (!m_virtualMachine || !m_vmQueue)
        return;

    // Shared ownership lets each service keep the client as long as it needs; the delegate's own
    // reference is the last thing stopServices gives up.
    m_pelkoClient = std::make_shared<PelkoClient>(m_virtualMachine, m_vmQueue);

    // A socket that cannot listen is the server's own affair: it logs why, and the rest goes on.
    auto hostAPIService = std::make_unique<HostAPIService>(m_vmName);
    hostAPIService->start(m_pelkoClient, m_window.get());
    m_hostAPIService = std::move(hostAPIService);

    auto healthCheckService = std::make_unique<HealthCheckService>();
    healthCheckService->start(m_pelkoClient);
    m_healthCheckService = std::move(healthCheckService);
    {
        // The connection's context is the service, not the delegate, so Qt would not cancel the
        // callback when the delegate goes. The QPointer turns null then, and the callback does
        // nothing.
        const QPointer<HelperAppDelegate> self = this;
        m_healthCheckCancellable =
            subscribe(m_healthCheckService.get(), &HealthCheckService::statusChanged, [self] {
                if (self && self->m_healthCheckService && self->m_helperToolbar)
                    self->m_helperToolbar->setGuestToolsStatus(self->m_healthCheckService->status());
            });
    }

    // Built in bridged mode too, just not started, so the toolbar and the saving code below can
    // ask it for its forwards in either mode.
    m_portForwardService = std::make_unique<PortForwardService>(m_virtualMachine);
    // Kept in a local because the automatic mapping needs the full saved list again further down.
    const auto forwards = loadPortForwards();
    std::optional<kit::NetworkConfig> network;
    if (m_layout && m_configWriter) {
        try {
            network = m_configWriter->load().networkConfig;
        } catch (const std::exception&) {
            // The forwards' load has said why; an unreadable record counts as NAT.
        }
    }
    if (network && network->mode == kit::NetworkMode::bridged) {
        helperLog(QStringLiteral("PelkoVMHelper: Port forwarding disabled (bridged mode)"));
        // A bridged record without an interface identifier gets neither forwards nor a monitor.
        if (network->bridgeInterfaceIdentifier) {
            m_bridgeMonitorService = std::make_unique<BridgeMonitorService>(
                m_virtualMachine, m_vmQueue, *network->bridgeInterfaceIdentifier);
            m_bridgeMonitorService->start();
        }
    } else {
        // The service starts only the enabled ones.
        if (!forwards.empty())
            m_portForwardService->start(forwards);
        helperLog(QStringLiteral("PelkoVMHelper: Port forwarding enabled (NAT mode)"));
    }
    // The baseline for persistPortForwards is what runs now, not what the record holds. A saved
    // forward missing from the running set is then missing on both sides of the comparison and
    // does not look removed. The automatic mapping has not started yet, so none of its ports are
    // in here.
    m_portForwardsAtLastSave = m_portForwardService->activeForwards();
    updateToolbarPortForwards();

    m_folderShareService = std::make_unique<FolderShareService>(m_virtualMachine, m_vmQueue);
    m_folderShareService->start(loadSharedFolders());
    updateToolbarSharedFolders();

    // Without a bundle path there are no per-VM settings: the clipboard service keeps its own mode
    // and automatic port mapping defaults to on.
    const std::optional<HelperVMSettings> settings =
        m_vmBundleURL ? std::optional<HelperVMSettings>(std::in_place, platform::UserDefaults::standard(),
                                                        *m_vmBundleURL)
                      : std::nullopt;
    m_clipboardSyncService = std::make_unique<ClipboardSyncService>(m_vmBundleURL.value_or(std::string()));
    m_clipboardSyncService->configure(m_pelkoClient);
    if (settings) {
        // With no stored mode, neither the service nor the toolbar is touched.
        if (const auto mode = settings->clipboardSyncMode()) {
            m_clipboardSyncService->setSyncMode(*mode);
            if (m_helperToolbar)
                m_helperToolbar->setClipboardSyncMode(QString::fromUtf8(mode->rawValue()));
        }
    }

    if (m_window) {
        const QPointer<HelperAppDelegate> self = this;
        // Without the became-key gate the host's clipboard never reaches the guest.
        m_windowFocusObservers.push_back(
            std::make_unique<WindowActivationObserver>(m_window.get(), QEvent::WindowActivate, [self] {
                if (self)
                    self->handleClipboardOnFocus();
            }));
        m_windowFocusObservers.push_back(
            std::make_unique<WindowActivationObserver>(m_window.get(), QEvent::WindowDeactivate, [self] {
                if (self && self->m_clipboardSyncService)
                    self->m_clipboardSyncService->windowDidResignKey();
            }));
    }

    m_fileTransferService = std::make_unique<FileTransferService>();
    m_fileTransferService->configure(m_pelkoClient);

    auto eventStreamService = std::make_unique<EventStreamService>();
    eventStreamService->start(m_pelkoClient);
    m_eventStreamService = std::move(eventStreamService);

    {
        const QPointer<HelperAppDelegate> self = this;
        // Changes to the guest's queue go to the file transfer service first and then to the
        // toolbar. Each target is checked on its own, because the callback runs on a later turn
        // and stopServices may have reset the service.
        m_fileTransferCancellable =
            subscribe(m_eventStreamService.get(), &EventStreamService::queuedGuestFilesChanged, [self] {
                if (!self || !self->m_eventStreamService)
                    return;
                const auto& paths = self->m_eventStreamService->queuedGuestFiles();
                if (self->m_fileTransferService)
                    self->m_fileTransferService->updateQueuedFiles(paths);
                if (self->m_helperToolbar) {
                    // The names follow every change, so an open "Files from Guest" popover lists
                    // every file that Save fetches.
                    if (!paths.empty())
                        self->m_helperToolbar->setQueuedFileNames(queuedFileNames(paths));
                    // Set for an empty list too, which brings the count back to 0; the names are
                    // left as they were in that case.
                    self->m_helperToolbar->setQueuedFileCount(int(paths.size()));
                }
            });
        // The toolbar's count has this second source, so it also follows changes the transfer
        // service makes to its own count without a new list from the event stream.
        m_fileCountCancellable =
            subscribe(m_fileTransferService.get(), &FileTransferService::queuedGuestFileCountChanged, [self] {
                if (self && self->m_fileTransferService && self->m_helperToolbar)
                    self->m_helperToolbar->setQueuedFileCount(
                        self->m_fileTransferService->queuedGuestFileCount());
            });
        m_urlPermissionCancellable =
            subscribe(m_eventStreamService.get(), &EventStreamService::pendingURLsChanged, [self] {
                if (self && self->m_eventStreamService)
                    self->handlePendingURLs(self->m_eventStreamService->pendingURLs());
            });
        m_foregroundAppCancellable =
            subscribe(m_eventStreamService.get(), &EventStreamService::foregroundAppChanged, [self] {
                if (self && self->m_eventStreamService)
                    self->handleForegroundAppChange(self->m_eventStreamService->foregroundApp());
            });
    }

    m_autoPortMapService = std::make_unique<AutoPortMapService>();
    // Every saved forward, enabled or not, keeps its host port from the automatic mapping.
    m_autoPortMapService->start(m_portForwardService.get(), m_eventStreamService.get(), forwards);
    // Read once, so that the service and the toolbar are given the same value.
    const bool autoPortMap = settings ? settings->autoPortMap() : true;
    m_autoPortMapService->setEnabled(autoPortMap);
    if (m_helperToolbar)
        m_helperToolbar->setAutoPortMapEnabled(autoPortMap);
    {
        const QPointer<HelperAppDelegate> self = this;
        m_autoPortMapCancellable =
            subscribe(m_autoPortMapService.get(), &AutoPortMapService::autoMappedPortsChanged, [self] {
                if (self)
                    self->updateToolbarPortForwards();
            });
        // The Ports popover open at the moment of the change goes along: the change arrives on a
        // later turn, when the person may have opened a Ports popover that it must leave alone
        // (closing the notice by clicking Ports acknowledges the notice's ports).
        AutoPortMapService* mapper = m_autoPortMapService.get();
        // Split in two steps, unlike subscribe: the outer part notes the open popover at once, and
        // the inner part hands over the ports on a later turn.
        const auto deliverLater = [self, mapper] {
            // Weak, so the pending call does not keep a popover alive that closes before the call
            // runs.
            std::weak_ptr<const PopoverContent> openWhenSent;
            if (self && self->m_helperToolbar)
                openWhenSent = self->m_helperToolbar->openPortsPopover();
            QMetaObject::invokeMethod(
                mapper,
                [self, openWhenSent] {
                    if (self && self->m_autoPortMapService) {
                        // Read at delivery, so the set is the current one, while the popover
                        // reference still dates from the moment of the change.
                        const auto& ports = self->m_autoPortMapService->newlyForwardedPorts();
                        self->handleNewlyForwardedPorts({ports.begin(), ports.end()}, openWhenSent);
                    }
                },
                Qt::QueuedConnection);
        };
        // Covers the value the mapper holds already, as the first call in subscribe does for the
        // others.
        deliverLater();
        // With no connection type given, Qt calls deliverLater directly when the signal comes from
        // the mapper's own thread. A queued connection here would look for the popover too late.
        m_newlyForwardedCancellable =
            QObject::connect(mapper, &AutoPortMapService::newlyForwardedPortsChanged, mapper, deliverLater);
        m_blockedPortsCancellable =
            subscribe(m_autoPortMapService.get(), &AutoPortMapService::blockedPortsChanged, [self] {
                if (self && self->m_autoPortMapService)
                    self->updateBlockedPortsDisplay(self->m_autoPortMapService->blockedPorts());
            });
    }

    // Logged after all the setup above, so the line marks the end of startServices.
    // HelperAppDelegateServicesTest waits for it before it looks at forwards and folders.
    helperLog(
        QStringLiteral("PelkoVMHelper: Services started for '%1'").arg(QString::fromStdString(m_vmName)));
}

// Services that were never built are skipped, so this also works after startServices returned
// early or when the services are already down. Subscriptions are cut before their source stops,
// and users of a service go before the service itself.
void HelperAppDelegate::stopServices() {
    // Cut before the mapper stops, so that signals it emits while withdrawing its forwards start
    // no new toolbar updates or notices.
    for (auto* subscription :
         {&m_newlyForwardedCancellable, &m_blockedPortsCancellable, &m_autoPortMapCancellable}) {
        // Disconnecting a default-constructed connection has no effect, so subscriptions that were
        // never made need no check.
        QObject::disconnect(*subscription);
        *subscription = {};
    }
    // Takes its forwards away from the port-forward service, which must still be there.
    if (m_autoPortMapService)
        m_autoPortMapService->stop();
    // Destroying the mapper also drops deliveries still queued on it, which disconnecting alone
    // does not do.
    m_autoPortMapService.reset();

    QObject::disconnect(m_healthCheckCancellable);
    m_healthCheckCancellable = {};
    if (m_healthCheckService)
        m_healthCheckService->stop();
    m_healthCheckService.reset();
    // No service reports the status any more, so the toolbar shows connecting until the next start
    // delivers a new one.
    if (m_helperToolbar)
        m_helperToolbar->setGuestToolsStatus(kit::GuestToolsStatus::connecting);

    if (m_portForwardService)
        m_portForwardService->stop();
    // While this is null, persistPortForwards returns at once, so the forwards taken down here are
    // not written to the record as removed by the user.
    m_portForwardService.reset();
    m_portForwardsAtLastSave.clear();

    if (m_bridgeMonitorService)
        m_bridgeMonitorService->stop();
    m_bridgeMonitorService.reset();

    if (m_folderShareService)
        m_folderShareService->stop();
    // The same holds for persistSharedFolders: with no service it leaves the record alone instead
    // of saving an empty list.
    m_folderShareService.reset();

    // Goes before the clipboard service, so a focus change can no longer reach that service
    // through the observers.
    m_windowFocusObservers.clear();

    if (m_clipboardSyncService)
        m_clipboardSyncService->stop();
    m_clipboardSyncService.reset();

    for (auto* subscription : {&m_fileTransferCancellable, &m_fileCountCancellable,
                               &m_urlPermissionCancellable, &m_foregroundAppCancellable}) {
        QObject::disconnect(*subscription);
        *subscription = {};
    }
    // Has no stop call; destroying it ends its work and drops its queued count updates. The event
    // stream's callbacks check this pointer before they use it.
    m_fileTransferService.reset();

    m_dockIcon->cancelIconAnimation();
    m_dockIcon->clearStack();
    if (m_activeIconMode)
        loadCustomIcon();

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

// A record that cannot be read is logged and counts as having no forwards, so the other services
// still start.
std::vector<kit::PortForwardConfig> HelperAppDelegate::loadPortForwards() const {
    if (!m_layout || !m_configWriter)
        return {};
    try {
        return m_configWriter->load().portForwards;
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to load port forwards: %1").arg(error.what()));
        return {};
    }
}

std::vector<kit::SharedFolderConfig> HelperAppDelegate::loadSharedFolders() const {
    if (!m_layout || !m_configWriter)
        return {};
    try {
        const auto config = m_configWriter->load();
        // A filled list wins over the single path of an older record, even if both are present.
        if (!config.sharedFolders.empty())
            return config.sharedFolders;
        // The older form has no id, so each load makes a new one. The record itself stays
        // unchanged until persistSharedFolders writes the list.
        if (config.sharedFolderPath && !config.sharedFolderPath->empty())
            return {{QUuid::createUuid(), *config.sharedFolderPath, config.sharedFolderReadOnly}};
        return {};
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to load shared folders: %1").arg(error.what()));
        return {};
    }
}

// Compares the manual forwards that run now with those at the last save, and applies the
// difference to the record in the background. Saved forwards that are not running are thus not
// lost just because the service does not list them.
void HelperAppDelegate::persistPortForwards() {
    if (!m_portForwardService || !m_configWriter)
        return;
    const auto automatic =
        m_autoPortMapService ? m_autoPortMapService->autoMappedHostPorts() : std::set<std::uint16_t>();
    std::vector<kit::PortForwardConfig> running;
    // Automatic mappings are recognised by host port and left out: with host ports 3000 and 8080
    // active and 3000 mapped automatically, only 8080 counts as running here.
    for (const auto& forward : m_portForwardService->activeForwards())
        if (!automatic.contains(forward.hostPort))
            running.push_back(forward);
    auto update = PortForwardRecordUpdate::between(m_portForwardsAtLastSave, running);
    // Moves on as soon as the difference is taken, so the next call carries only what changed
    // after this one.
    m_portForwardsAtLastSave = std::move(running);
    writeRecordInBackground(
        *m_configWriter,
        [update = std::move(update)](kit::VMStoredConfig& config) {
            // Applied to the list just loaded in the job, which may differ from the one read when
            // the services started.
            config.portForwards = update.applied(std::move(config.portForwards));
            return QStringLiteral("PelkoVMHelper: Persisted %1 port forward(s)")
                .arg(config.portForwards.size());
        },
        QStringLiteral("PelkoVMHelper: Failed to persist port forwards: "));
}

// Replaces the whole list, where persistPortForwards applies a difference. The folders are copied
// at the time of the call, so later changes need a call of their own.
void HelperAppDelegate::persistSharedFolders() {
    if (!m_folderShareService || !m_configWriter)
        return;
    writeRecordInBackground(
        *m_configWriter,
        [folders = m_folderShareService->activeFolders()](kit::VMStoredConfig& config) {
            config.sharedFolders = folders;
            // Must be cleared along with the list: if the user removed every folder,
            // loadSharedFolders would otherwise find the empty list, fall back to this path and
            // share the old folder again.
            config.sharedFolderPath.reset();
            config.sharedFolderReadOnly = false;
            return QStringLiteral("PelkoVMHelper: Persisted %1 shared folder(s)").arg(folders.size());
        },
        QStringLiteral("PelkoVMHelper: Failed to persist shared folders: "));
}

void HelperAppDelegate::updateToolbarPortForwards() {
    // With no service the toolbar's rows are emptied rather than left showing forwards that no
    // longer run.
    if (!m_portForwardService) {
        if (m_helperToolbar)
            m_helperToolbar->setPortForwardEntries({});
        return;
    }
    const auto automatic =
        m_autoPortMapService ? m_autoPortMapService->autoMappedHostPorts() : std::set<std::uint16_t>();
    std::vector<PortForwardEntry> entries;
    QStringList rows;
    for (const auto& forward : m_portForwardService->activeForwards()) {
        PortForwardEntry entry{.hostPort = forward.hostPort,
                               .guestPort = forward.guestPort,
                               .enabled = forward.enabled,
                               .isAutoMapped = automatic.contains(forward.hostPort)};
        if (entry.isAutoMapped && m_autoPortMapService) {
            // Names are looked up by guest port, while the automatic check uses the host port. The
            // two can differ, for example when guest port 3000 is reached through host port 3001.
            const auto& names = m_autoPortMapService->processNames();
            if (const auto found = names.find(forward.guestPort); found != names.end())
                entry.processName = found->second;
        }
        // The guest port comes first: a process "node" on guest port 3000 behind host port 3001
        // gives "node:3000→3001". A forward without a known process shows "nil".
        rows << QStringLiteral("%1:%2→%3")
                    .arg(entry.processName ? QString::fromStdString(*entry.processName)
                                           : QStringLiteral("nil"))
                    .arg(forward.guestPort)
                    .arg(forward.hostPort);
        entries.push_back(std::move(entry));
    }
    helperLog(
        QStringLiteral("PelkoVMHelper: updateToolbarPortForwards: %1").arg(rows.join(QStringLiteral(", "))));
    if (m_helperToolbar)
        m_helperToolbar->setPortForwardEntries(std::move(entries));
}

// Sends an empty list when there is no service, which clears the toolbar.
void HelperAppDelegate::updateToolbarSharedFolders() {
    std::vector<SharedFolderEntry> entries;
    if (m_folderShareService)
        for (const auto& folder : m_folderShareService->activeFolders())
            entries.push_back({folder.id, folder.path, folder.readOnly});
    if (m_helperToolbar)
        m_helperToolbar->setSharedFolderEntries(std::move(entries));
}

// Takes the host ports of all active forwards and removes the automatic ones: active 3000 and 8080
// with 3000 automatic leaves 8080. Without a mapper, every active port counts as manual.
std::set<std::uint16_t> HelperAppDelegate::manualPortSet() const {
    std::set<std::uint16_t> ports;
    if (!m_portForwardService)
        return ports;
    for (const auto& forward : m_portForwardService->activeForwards())
        ports.insert(forward.hostPort);
    if (m_autoPortMapService)
        for (const std::uint16_t hostPort : m_autoPortMapService->autoMappedHostPorts())
            ports.erase(hostPort);
    return ports;
}

}  // namespace pelko::helper
