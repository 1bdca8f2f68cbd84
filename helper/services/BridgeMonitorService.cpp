// Path updates arrive on the monitor's queue and are decided on the main thread; the card's
// attachment is changed on the VM's queue, as every VM call is.
#include "helper/services/BridgeMonitorService.h"

#include "platform/text/TerminalText.h"
#include "platform/virt/BridgedNetworkInterface.h"
#include "platform/virt/VirtualMachine.h"

#include <QLoggingCategory>
#include <QPointer>

namespace pelko::helper {

using platform::DispatchQueue;
using platform::NetworkPath;

namespace {

Q_LOGGING_CATEGORY(bridgeConsole, "pelkovm.bridge.stdout")

void printLine(const std::string& line) {
    // Lines can contain the interface identifier, so they are made fit for a terminal first;
    // noquote keeps Qt from adding quotation marks and escapes.
    qCInfo(bridgeConsole).noquote() << QString::fromStdString(platform::terminalSafeText(line));
}

}  // namespace

BridgeMonitorService::BridgeMonitorService(std::shared_ptr<platform::VirtualMachine> vm,
                                           std::shared_ptr<DispatchQueue> queue,
                                           std::string interfaceIdentifier, PathMonitorFactory makeMonitor)
    : m_virtualMachine(std::move(vm)),
      m_vmQueue(std::move(queue)),
      m_interfaceIdentifier(std::move(interfaceIdentifier)),
      m_makeMonitor(std::move(makeMonitor)) {
    // An empty factory means the real monitor, so start() can call the factory without checking
    // it.
    if (!m_makeMonitor)
        m_makeMonitor = [](const std::string& identifier) {
            return std::make_unique<platform::NetworkPathMonitor>(identifier);
        };
}

// Covers a service destroyed without stop(). After stop() the pointer is null and nothing is left
// to cancel.
BridgeMonitorService::~BridgeMonitorService() {
    if (m_monitor)
        m_monitor->cancel();
}

void BridgeMonitorService::start() {
    m_monitorQueue = DispatchQueue::makeSerial("org.pelkovm.bridge-monitor");
    m_monitor = m_makeMonitor(m_interfaceIdentifier);
    // The handler is set before the monitor starts, so the first report is not missed. It runs on
    // the monitor's queue and just passes the path on; the guarded pointer is tested on the main
    // thread, where an update that outlived the service is dropped.
    m_monitor->setUpdateHandler([self = QPointer(this)](NetworkPath path) {
        DispatchQueue::main().async([self, path] {
            if (self)
                self->handle(path);
        });
    });
    m_monitor->start(m_monitorQueue);
    printLine("[BridgeMonitorService] Monitoring host network for bridge interface '" +
              m_interfaceIdentifier + "'");
}

void BridgeMonitorService::stop() {
    // Also works before start() or when called twice, though the line is printed each time. The
    // monitor is released before the queue it reports on.
    if (m_monitor)
        m_monitor->cancel();
    m_monitor.reset();
    m_monitorQueue.reset();
    printLine("[BridgeMonitorService] Stopped");
}

void BridgeMonitorService::handle(NetworkPath path) {
    switch (path.status) {
        case NetworkPath::Status::satisfied:
            // Acts on a change, not on a state: a first report that the link is up finds the flag
            // false and leaves the card as it was configured.
            if (m_wasUnsatisfied) {
                m_wasUnsatisfied = false;
                reassignAttachment();
            }
            return;
        case NetworkPath::Status::unsatisfied:
        // A link that still needs a connection counts as down, so going from this state to
        // unsatisfied does not clear the card twice.
        case NetworkPath::Status::requiresConnection:
            if (!m_wasUnsatisfied) {
                m_wasUnsatisfied = true;
                clearAttachment();
            }
            return;
    }
}

void BridgeMonitorService::clearAttachment() {
    const auto& devices = m_virtualMachine->networkDevices();
    if (devices.empty()) {
        printLine("[BridgeMonitorService] No network device found on VM");
        return;
    }
    // The task holds its own reference to the first card, the one this service manages, and does
    // not touch the service, which may be gone by then.
    m_vmQueue->async([device = devices.front()] {
        device->setAttachment(nullptr);
        printLine("[BridgeMonitorService] Cleared attachment (link-down)");
    });
}

void BridgeMonitorService::reassignAttachment() {
    const auto& devices = m_virtualMachine->networkDevices();
    if (devices.empty()) {
        printLine("[BridgeMonitorService] No network device found on VM");
        return;
    }
    // The host's interfaces are listed anew on each recovery, since the adapter may have vanished
    // during the outage.
    for (const auto& interface : platform::BridgedNetworkInterface::networkInterfaces()) {
        if (interface.identifier() != m_interfaceIdentifier)
            continue;
        auto attachment = std::make_shared<platform::BridgedNetworkDeviceAttachment>(interface);
        m_vmQueue->async([device = devices.front(), attachment, identifier = interface.identifier()] {
            device->setAttachment(attachment);
            printLine("[BridgeMonitorService] Reassigned bridged attachment (link-up) on '" + identifier +
                      "'");
        });
        return;
    }
    // The card stays without an attachment. The flag is already reset, so another try needs a new
    // outage and recovery.
    printLine("[BridgeMonitorService] Bridge interface '" + m_interfaceIdentifier + "' no longer available");
}

}  // namespace pelko::helper
