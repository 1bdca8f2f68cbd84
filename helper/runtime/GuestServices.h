#pragma once
// The guest agent's client and the services of a running VM: built in a fixed order each time the
// VM enters running and taken down in a fixed order before it is suspended and when the helper
// ends, with the subscriptions that carry each service's changes to the window; and the VM's saved
// forwards and shared folders, which these services run. Main thread only.

#include "helper/guest/EventStreamService.h"
#include "helper/guest/HealthCheckService.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/HostAPIService.h"
#include "helper/services/AutoPortMapService.h"
#include "helper/services/BridgeMonitorService.h"
#include "helper/services/ClipboardSyncService.h"
#include "helper/services/FileTransferService.h"
#include "helper/services/FolderShareService.h"
#include "helper/services/PortForwardService.h"
#include "kit/bundle/PortForwardConfig.h"
#include "kit/bundle/SharedFolderConfig.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/VirtualMachine.h"

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pelko::helper {

class HelperAppDelegate;
class PelkoClient;

class GuestServices : public QObject {
    Q_OBJECT

public:
    // Starts nothing; the owner gives the window, the toolbar, the record and the answers.
    explicit GuestServices(HelperAppDelegate& owner);
    ~GuestServices() override;

    // Builds the client on the running machine and starts the services. `continuesSession`: the
    // machine runs on from a suspend, and the clipboard service takes up where the suspended
    // one left off.
    void start(const std::shared_ptr<platform::VirtualMachine>& machine,
               const std::shared_ptr<platform::DispatchQueue>& queue, bool continuesSession = false);
    // Stops the services and drops them, the client last; the owner shows its still Dock icon
    // again before the event stream stops. Safe with none started. On the way to a suspend the
    // clipboard service's record is kept for the resume.
    void stop();

    // The VM's saved lists; empty (and logged) when the record cannot be read. A record of the
    // older kind with only its single shared folder gives that folder.
    std::vector<kit::PortForwardConfig> loadPortForwards() const;
    std::vector<kit::SharedFolderConfig> loadSharedFolders() const;
    // Save in the background, after every earlier write of the record; the outcome is only
    // logged. The forwards' save applies the user's adds and removes since the last save to the
    // saved list, so saved forwards that do not run stay saved.
    void persistPortForwards();
    // Also clears the record's older single shared folder.
    void persistSharedFolders();
    // The host ports of the running forwards that the automatic mapping did not make.
    std::set<std::uint16_t> manualPortSet() const;
    // The files dropped on the window that the guest did not receive whole, as the file transfer
    // service named them when the services stopped; forgotten here once taken.
    std::vector<std::string> takeFilesNotSentWhole();

    // The client and the services; none while the VM does not run.
    const std::shared_ptr<PelkoClient>& client() const { return m_pelkoClient; }
    EventStreamService* eventStreamService() const { return m_eventStreamService.get(); }
    HealthCheckService* healthCheckService() const { return m_healthCheckService.get(); }
    PortForwardService* portForwardService() const { return m_portForwardService.get(); }
    AutoPortMapService* autoPortMapService() const { return m_autoPortMapService.get(); }
    ClipboardSyncService* clipboardSyncService() const { return m_clipboardSyncService.get(); }
    FolderShareService* folderShareService() const { return m_folderShareService.get(); }
    FileTransferService* fileTransferService() const { return m_fileTransferService.get(); }
    BridgeMonitorService* bridgeMonitorService() const { return m_bridgeMonitorService.get(); }

private:
    void startPortForwarding(const std::vector<kit::PortForwardConfig>& forwards);
    void subscribeToEventStream();
    void subscribeToAutoPortMap();
    void watchWindowFocus();
    void startClipboardSync(const std::optional<HelperVMSettings>& settings, bool continuesSession);
    void keepClipboardRecord();

    HelperAppDelegate& m_owner;
    // The client every service shares.
    std::shared_ptr<PelkoClient> m_pelkoClient;
    std::unique_ptr<ClipboardSyncService> m_clipboardSyncService;
    std::unique_ptr<PortForwardService> m_portForwardService;
    std::unique_ptr<FolderShareService> m_folderShareService;
    std::unique_ptr<FileTransferService> m_fileTransferService;
    std::unique_ptr<EventStreamService> m_eventStreamService;
    std::unique_ptr<HealthCheckService> m_healthCheckService;
    std::unique_ptr<AutoPortMapService> m_autoPortMapService;
    std::unique_ptr<HostAPIService> m_hostAPIService;
    // Only in bridged mode with a named host interface.
    std::unique_ptr<BridgeMonitorService> m_bridgeMonitorService;
    QMetaObject::Connection m_autoPortMapCancellable;
    QMetaObject::Connection m_processNamesCancellable;
    QMetaObject::Connection m_fileTransferCancellable;
    QMetaObject::Connection m_fileCountCancellable;
    QMetaObject::Connection m_healthCheckCancellable;
    QMetaObject::Connection m_urlPermissionCancellable;
    QMetaObject::Connection m_newlyForwardedCancellable;
    QMetaObject::Connection m_blockedPortsCancellable;
    QMetaObject::Connection m_foregroundAppCancellable;
    // Filters on the window's events, standing for the window's focus notifications.
    std::vector<std::unique_ptr<QObject>> m_windowFocusObservers;
    // The manual forwards that ran when the forwards were last saved (or started): what the next
    // save compares with to find the user's adds and removes.
    std::vector<kit::PortForwardConfig> m_portForwardsAtLastSave;
    std::vector<std::string> m_filesNotSentWhole;
};

}  // namespace pelko::helper
