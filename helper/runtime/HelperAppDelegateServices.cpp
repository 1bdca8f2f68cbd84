// The guest agent client and the services of a running VM: built in a fixed order each time the VM
// enters running, and taken down in a fixed order before it is suspended and when the helper ends.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HelperLog.h"
#include "helper/ui/HelperWindow.h"

namespace pelko::helper {

void HelperAppDelegate::startServices() {
    if (!m_virtualMachine || !m_vmQueue)
        return;

    m_pelkoClient = std::make_shared<PelkoClient>(m_virtualMachine, m_vmQueue);

    // A socket that cannot listen is the server's own affair: it logs why, and the rest goes on.
    auto hostAPIService = std::make_unique<HostAPIService>(m_vmName);
    hostAPIService->start(m_pelkoClient, m_window.get());
    m_hostAPIService = std::move(hostAPIService);

    auto healthCheckService = std::make_unique<HealthCheckService>();
    healthCheckService->start(m_pelkoClient);
    m_healthCheckService = std::move(healthCheckService);

    auto eventStreamService = std::make_unique<EventStreamService>();
    eventStreamService->start(m_pelkoClient);
    m_eventStreamService = std::move(eventStreamService);

    helperLog(
        QStringLiteral("PelkoVMHelper: Services started for '%1'").arg(QString::fromStdString(m_vmName)));
}

void HelperAppDelegate::stopServices() {
    if (m_healthCheckService)
        m_healthCheckService->stop();
    m_healthCheckService.reset();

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
