#pragma once
// Automatic port mapping: every TCP port above 1024 on which a guest program listens (as the event
// stream reports) is forwarded to the same host port, or to the next free one, through the VM's
// port-forward service, up to a cap, so a guest listening on thousands of ports cannot take the
// host's. Mappings and blocked ports live in memory only. Main thread only.

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelko::kit {
struct PortForwardConfig;
}

namespace pelko::helper {

class EventStreamService;
class PortForwardService;
struct GuestPort;

class AutoPortMapService : public QObject {
    Q_OBJECT

public:
    using PortMap = std::map<std::uint16_t, std::uint16_t>;  // guest port → host port

    // The lowest guest port mapped and the lowest host port used.
    static constexpr std::uint16_t minimumPort = 1025;
    // Host ports tried per guest port: the guest port and the ones above it.
    static constexpr int candidateCount = 100;
    // Automatic forwards at once; the lowest guest ports are mapped first.
    static constexpr std::size_t maximumForwards = 128;

    explicit AutoPortMapService(QObject* parent = nullptr);
    ~AutoPortMapService() override;

    const PortMap& autoMappedPorts() const { return m_autoMappedPorts; }
    const std::set<std::uint16_t>& blockedPorts() const { return m_blockedPorts; }
    // The mappings made by the latest port update that made any.
    const PortMap& newlyForwardedPorts() const { return m_newlyForwardedPorts; }
    const std::map<std::uint16_t, std::string>& processNames() const { return m_processNames; }
    std::set<std::uint16_t> autoMappedHostPorts() const;
    bool isEnabled() const { return m_isEnabled; }

    // Follows the event stream's port list (the current one first, delivered through the main
    // loop); the host ports of every manual forward, enabled or not, are never used.
    void start(PortForwardService* portForwardService, EventStreamService* eventStreamService,
               const std::vector<kit::PortForwardConfig>& manualForwards);
    // Stops following and removes every automatic forward; blocked ports, notices and names stay.
    void stop();
    // Off removes every automatic forward and forgets blocked ports, notices and names; on waits
    // for the next port list.
    void setEnabled(bool enabled);
    void blockPort(std::uint16_t guestPort);
    // The port is mapped again at the next port list that names it.
    void unblockPort(std::uint16_t guestPort);
    void unblockAll();
    void acknowledgeNewlyForwarded();
    void updateManualPorts(std::set<std::uint16_t> hostPorts);

signals:
    void autoMappedPortsChanged();
    void blockedPortsChanged();
    void newlyForwardedPortsChanged();
    // The guest names a listening program in a report after the one that listed its port, and
    // may name another program on a port later.
    void processNamesChanged();

private:
    void handlePortUpdate(const std::vector<GuestPort>& ports);
    void tearDownAutoMappedPorts();

    PortMap m_autoMappedPorts;
    std::set<std::uint16_t> m_blockedPorts;
    PortMap m_newlyForwardedPorts;
    bool m_isEnabled = false;
    std::set<std::uint16_t> m_manualPorts;
    std::map<std::uint16_t, std::string> m_processNames;
    QPointer<PortForwardService> m_portForwardService;
    QMetaObject::Connection m_cancellable;
    // Counts subscriptions, so a first delivery queued by an earlier start() does nothing.
    std::uint64_t m_subscription = 0;
};

}  // namespace pelko::helper
