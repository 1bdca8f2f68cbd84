/*
 * Keeps a set of port forwards in step with the guest ports that the event stream detects. Each
 * list goes through handlePortUpdate, which notes program names, drops mappings whose port is
 * gone, maps new ports and only then emits its signals. Nothing is mapped until start() has
 * supplied a forward service and setEnabled(true) has been called, in either order. stop() and
 * switching off share one teardown, and blocked and manual ports narrow what a list can map.
 */
#include "helper/services/AutoPortMapService.h"

#include "helper/common/HelperLog.h"
#include "helper/guest/EventStreamService.h"
#include "helper/guest/GuestPort.h"
#include "helper/services/PortForwardService.h"
#include "kit/bundle/PortForwardConfig.h"

#include <QStringList>
#include <QUuid>

#include <utility>

namespace pelko::helper {

namespace {

// Comes before each narrowing to 16 bits, where a reported 65616 would otherwise turn into port
// 80.
bool isPortNumber(std::int64_t port) {
    return port >= 0 && port <= 65535;
}

}  // namespace

AutoPortMapService::AutoPortMapService(QObject* parent) : QObject(parent) {}

AutoPortMapService::~AutoPortMapService() = default;

std::set<std::uint16_t> AutoPortMapService::autoMappedHostPorts() const {
    std::set<std::uint16_t> hostPorts;
    for (const auto& [guestPort, hostPort] : m_autoMappedPorts)
        hostPorts.insert(hostPort);
    return hostPorts;
}

void AutoPortMapService::start(PortForwardService* portForwardService, EventStreamService* eventStreamService,
                               const std::vector<kit::PortForwardConfig>& manualForwards) {
    // A second start() without a stop() replaces the subscription but keeps the present mappings;
    // the next list sorts out which of them remain.
    QObject::disconnect(m_cancellable);
    m_portForwardService = portForwardService;
    m_manualPorts.clear();
    for (const auto& forward : manualForwards)
        m_manualPorts.insert(forward.hostPort);

    const QPointer<EventStreamService> events(eventStreamService);
    // Reads the list when it runs, not when the signal was emitted, so a delayed delivery still
    // works on the newest ports. An event stream destroyed in the meantime leaves the pointer
    // null, and nothing is delivered.
    const auto deliver = [this, events] {
        if (events)
            handlePortUpdate(events->detectedGuestPorts());
    };
    m_cancellable = connect(eventStreamService, &EventStreamService::detectedGuestPortsChanged, this, deliver,
                            Qt::QueuedConnection);
    const std::uint64_t subscription = ++m_subscription;
    QMetaObject::invokeMethod(
        this,
        [this, subscription, deliver] {
            // If start() makes the count 1 and stop() follows before the main loop turns, the
            // count is 2 and this first delivery is dropped.
            if (subscription == m_subscription && m_cancellable)
                deliver();
        },
        Qt::QueuedConnection);
}

void AutoPortMapService::stop() {
    QObject::disconnect(m_cancellable);
    m_cancellable = {};
    ++m_subscription;
    // Must come before the service pointer is cleared, since the forwards are removed through it.
    tearDownAutoMappedPorts();
    m_portForwardService = nullptr;
}

void AutoPortMapService::setEnabled(bool enabled) {
    m_isEnabled = enabled;
    if (enabled)
        return;
    tearDownAutoMappedPorts();
    if (!m_blockedPorts.empty()) {
        m_blockedPorts.clear();
        emit blockedPortsChanged();
    }
    if (!m_newlyForwardedPorts.empty()) {
        m_newlyForwardedPorts.clear();
        emit newlyForwardedPortsChanged();
    }
    m_processNames.clear();
}

void AutoPortMapService::blockPort(std::uint16_t guestPort) {
    if (const auto found = m_autoMappedPorts.find(guestPort); found != m_autoMappedPorts.end()) {
        // Copied first, because the erase makes the iterator invalid.
        const std::uint16_t hostPort = found->second;
        m_autoMappedPorts.erase(found);
        if (m_portForwardService)
            m_portForwardService->removeForward(hostPort);
        emit autoMappedPortsChanged();
    }
    // A port that is not mapped can be blocked too; later lists then pass it over.
    m_blockedPorts.insert(guestPort);
    emit blockedPortsChanged();
    if (m_newlyForwardedPorts.erase(guestPort) > 0)
        emit newlyForwardedPortsChanged();
    helperLog(QStringLiteral("AutoPortMap: Blocked guest port %1").arg(guestPort));
}

void AutoPortMapService::unblockPort(std::uint16_t guestPort) {
    m_blockedPorts.erase(guestPort);
    emit blockedPortsChanged();
    helperLog(QStringLiteral("AutoPortMap: Unblocked port %1").arg(guestPort));
}

void AutoPortMapService::unblockAll() {
    m_blockedPorts.clear();
    emit blockedPortsChanged();
    helperLog(QStringLiteral("AutoPortMap: Unblocked all ports"));
}

void AutoPortMapService::acknowledgeNewlyForwarded() {
    m_newlyForwardedPorts.clear();
    emit newlyForwardedPortsChanged();
}

// Takes effect at the next port list. A guest port with the same number as a manual host port is
// then no longer a candidate, and its automatic mapping is removed.
void AutoPortMapService::updateManualPorts(std::set<std::uint16_t> hostPorts) {
    m_manualPorts = std::move(hostPorts);
}

void AutoPortMapService::handlePortUpdate(const std::vector<GuestPort>& ports) {
    if (!m_isEnabled || !m_portForwardService)
        return;
    PortForwardService& forwards = *m_portForwardService;

    // Kept for comparison at the end, so the signal is sent once per list and only if the names
    // really differ.
    const auto namesBefore = m_processNames;
    // An entry without a name leaves an earlier name in place.
    for (const auto& entry : ports)
        if (isPortNumber(entry.port) && !entry.process.empty())
            m_processNames[static_cast<std::uint16_t>(entry.port)] = entry.process;
    if (!m_processNames.empty()) {
        QStringList names;
        for (const auto& [port, name] : m_processNames)
            names << QStringLiteral("%1:%2").arg(port).arg(QString::fromStdString(name));
        helperLog(QStringLiteral("AutoPortMap: processNames = %1").arg(names.join(QStringLiteral(", "))));
    }

    // The set merges repeated ports and runs in ascending order, which is what gives the lowest
    // ports the first places under the cap. A guest port whose number a manual forward uses on the
    // host is left out entirely, not moved to another host port.
    std::set<std::uint16_t> candidates;
    for (const auto& entry : ports)
        if (isPortNumber(entry.port) && entry.port >= minimumPort &&
            !m_manualPorts.contains(static_cast<std::uint16_t>(entry.port)))
            candidates.insert(static_cast<std::uint16_t>(entry.port));

    bool mappingsChanged = false;
    // Removal comes before mapping, so the host ports and the places under the cap that it frees
    // can be used in this same update.
    for (auto it = m_autoMappedPorts.begin(); it != m_autoMappedPorts.end();) {
        // A copy, not a reference: both numbers are still needed after the erase has destroyed the
        // entry.
        const auto [guestPort, hostPort] = *it;
        if (candidates.contains(guestPort)) {
            ++it;
            continue;
        }
        it = m_autoMappedPorts.erase(it);
        mappingsChanged = true;
        forwards.removeForward(hostPort);
        m_processNames.erase(guestPort);
        helperLog(QStringLiteral("AutoPortMap: Removed auto-mapped port %1 (host %2)")
                      .arg(guestPort)
                      .arg(hostPort));
    }

    // Host ports known to be taken are skipped without a try and do not count as unavailable in
    // the log.
    std::set<std::uint16_t> occupied = autoMappedHostPorts();
    occupied.insert(m_manualPorts.begin(), m_manualPorts.end());
    for (const auto& forward : forwards.activeForwards())
        occupied.insert(forward.hostPort);

    PortMap ownMappings;
    // The host ports already taken are summed up in one line, however many there are.
    int unavailableHostPorts = 0;
    int guestPortsFallingBack = 0;
    int leftUnmapped = 0;
    for (const std::uint16_t guestPort : candidates) {
        // A port that is already mapped keeps its host port, even if the one with its own number
        // has become free since.
        if (m_autoMappedPorts.contains(guestPort) || m_blockedPorts.contains(guestPort))
            continue;
        // Goes on instead of leaving the loop, so the log can give the full number left out.
        if (m_autoMappedPorts.size() >= maximumForwards) {
            ++leftUnmapped;
            continue;
        }
        bool mapped = false;
        bool fellBack = false;
        for (int k = 0; k < candidateCount && !mapped; ++k) {
            // Wraps past the top: guest port 65530 tries 65530 to 65535 and then 0 to 93, which
            // the next test rejects as below 1025.
            const auto hostPort = static_cast<std::uint16_t>((guestPort + k) % 65536);
            if (hostPort < minimumPort || occupied.contains(hostPort))
                continue;
            try {
                // An exception here means this host port could not be used, and the loop moves on
                // to the next one.
                forwards.addForward({QUuid::createUuid(), hostPort, guestPort, true});
            } catch (const std::exception&) {
                ++unavailableHostPorts;
                // The exchange yields true from the second failure on, so three failed tries for
                // one guest port add 3 to the host ports but 1 to the guest ports.
                if (!std::exchange(fellBack, true))
                    ++guestPortsFallingBack;
                continue;
            }
            mapped = true;
            m_autoMappedPorts[guestPort] = hostPort;
            ownMappings[guestPort] = hostPort;
            // Keeps later candidates off this port. If host port 3000 is unavailable, guest 3000
            // takes 3001, and guest 3001 then starts its search at 3002.
            occupied.insert(hostPort);
            mappingsChanged = true;
            if (k == 0)
                helperLog(QStringLiteral("AutoPortMap: Added auto-mapped port %1").arg(guestPort));
            else
                helperLog(QStringLiteral("AutoPortMap: Added auto-mapped port %1 on host port %2 (fallback)")
                              .arg(guestPort)
                              .arg(hostPort));
        }
        if (!mapped)
            helperLog(QStringLiteral("AutoPortMap: Failed to find available host port for guest %1")
                          .arg(guestPort));
    }
    if (unavailableHostPorts > 0)
        helperLog(QStringLiteral(
                      "AutoPortMap: %1 host port(s) unavailable for %2 guest port(s), tried the next ones")
                      .arg(unavailableHostPorts)
                      .arg(guestPortsFallingBack));
    if (leftUnmapped > 0)
        helperLog(QStringLiteral("AutoPortMap: %1 guest port(s) left unmapped, at most %2 forwards at once")
                      .arg(leftUnmapped)
                      .arg(maximumForwards));

    // The signals wait until the maps are complete, so a slot that reads them never sees a
    // half-finished update.
    if (mappingsChanged)
        emit autoMappedPortsChanged();
    if (m_processNames != namesBefore)
        emit processNamesChanged();
    if (!ownMappings.empty()) {
        // Replaces the earlier notice instead of adding to it; a list that maps nothing new leaves
        // that notice standing.
        m_newlyForwardedPorts = std::move(ownMappings);
        emit newlyForwardedPortsChanged();
    }
}

void AutoPortMapService::tearDownAutoMappedPorts() {
    // A service that has been destroyed leaves the pointer null. There is nothing to remove
    // through it then, but the map is still emptied below.
    if (m_portForwardService)
        for (const auto& [guestPort, hostPort] : m_autoMappedPorts) {
            m_portForwardService->removeForward(hostPort);
            helperLog(QStringLiteral("AutoPortMap: Removed auto-mapped port %1 (host %2, disabled)")
                          .arg(guestPort)
                          .arg(hostPort));
        }
    if (!m_autoMappedPorts.empty()) {
        m_autoMappedPorts.clear();
        emit autoMappedPortsChanged();
    }
}

}  // namespace pelko::helper
