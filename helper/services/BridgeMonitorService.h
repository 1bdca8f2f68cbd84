#pragma once
// Keeps a bridged VM's network card in step with the host link it is bridged to: when the link
// goes down the card's attachment is removed, and when it comes back the card gets a new bridged
// attachment to the configured host interface. One outage clears once, one recovery reattaches
// once, however many reports each brings. Lines go to standard output.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NetworkPath.h"
#include "platform/net/NetworkPathMonitor.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

namespace pelko::platform {
class VirtualMachine;
}

namespace pelko::helper {

class BridgeMonitorService : public QObject {
public:
    // Makes the monitor that start() uses for the interface.
    using PathMonitorFactory =
        std::function<std::unique_ptr<platform::NetworkPathMonitor>(const std::string& interfaceIdentifier)>;

    // Opens nothing until start(). `makeMonitor` replaces the rtnetlink monitor of the interface
    // (tests inject link messages through it).
    BridgeMonitorService(std::shared_ptr<platform::VirtualMachine> vm,
                         std::shared_ptr<platform::DispatchQueue> queue, std::string interfaceIdentifier,
                         PathMonitorFactory makeMonitor = {});
    ~BridgeMonitorService() override;

    const std::string& interfaceIdentifier() const { return m_interfaceIdentifier; }
    // Whether the last path handled was down.
    bool wasUnsatisfied() const { return m_wasUnsatisfied; }

    // Starts following the host link on the queue "org.pelkovm.bridge-monitor"; updates are
    // handled on the main thread.
    void start();
    // Ends the monitoring; the down-or-up state is kept. An update already handed to the main
    // thread still runs while the service exists.
    void stop();

private:
    void handle(platform::NetworkPath path);
    void reassignAttachment();
    void clearAttachment();

    std::shared_ptr<platform::VirtualMachine> m_virtualMachine;
    std::shared_ptr<platform::DispatchQueue> m_vmQueue;
    std::string m_interfaceIdentifier;
    PathMonitorFactory m_makeMonitor;
    std::unique_ptr<platform::NetworkPathMonitor> m_monitor;
    std::shared_ptr<platform::DispatchQueue> m_monitorQueue;
    bool m_wasUnsatisfied = false;
};

}  // namespace pelko::helper
