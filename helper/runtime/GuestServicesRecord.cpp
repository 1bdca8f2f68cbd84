// The VM's saved forwards and shared folders, read when the services start and written back when
// the user changes what runs.
#include "helper/runtime/GuestServices.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/PortForwardRecordUpdate.h"
#include "platform/text/ByteText.h"

#include <QUuid>

#include <functional>

namespace pelko::helper {

namespace {

// One write of the record after every earlier one of this process, so that no save puts back
// what another changed meanwhile; only its outcome is logged.
void writeRecordInBackground(const BundleConfigWriter& writer,
                             std::function<QString(kit::VMStoredConfig&)> change, QString failurePrefix) {
    writer.queue()->async(
        [layout = writer.layout(), change = std::move(change), failurePrefix = std::move(failurePrefix)] {
            try {
                const kit::VMConfigStore store(layout);
                auto config = store.load();
                const QString successLine = change(config);
                store.save(config);
                helperLog(successLine);
            } catch (const std::exception& error) {
                helperLog(failurePrefix + platform::textOfBytes(error.what()));
            }
        });
}

}  // namespace

std::vector<kit::PortForwardConfig> GuestServices::loadPortForwards() const {
    if (!m_owner.layout() || !m_owner.configWriter())
        return {};
    try {
        return m_owner.configWriter()->load().portForwards;
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to load port forwards: %1")
                      .arg(platform::textOfBytes(error.what())));
        return {};
    }
}

std::vector<kit::SharedFolderConfig> GuestServices::loadSharedFolders() const {
    if (!m_owner.layout() || !m_owner.configWriter())
        return {};
    try {
        const auto config = m_owner.configWriter()->load();
        if (!config.sharedFolders.empty())
            return config.sharedFolders;
        if (config.sharedFolderPath && !config.sharedFolderPath->empty())
            return {{QUuid::createUuid(), *config.sharedFolderPath, config.sharedFolderReadOnly}};
        return {};
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to load shared folders: %1")
                      .arg(platform::textOfBytes(error.what())));
        return {};
    }
}

void GuestServices::persistPortForwards() {
    if (!m_portForwardService || !m_owner.configWriter())
        return;
    const auto automatic =
        m_autoPortMapService ? m_autoPortMapService->autoMappedHostPorts() : std::set<std::uint16_t>();
    std::vector<kit::PortForwardConfig> running;
    for (const auto& forward : m_portForwardService->activeForwards())
        if (!automatic.contains(forward.hostPort))
            running.push_back(forward);
    auto update = PortForwardRecordUpdate::between(m_portForwardsAtLastSave, running);
    m_portForwardsAtLastSave = std::move(running);
    writeRecordInBackground(
        *m_owner.configWriter(),
        [update = std::move(update)](kit::VMStoredConfig& config) {
            config.portForwards = update.applied(std::move(config.portForwards));
            return QStringLiteral("PelkoVMHelper: Persisted %1 port forward(s)")
                .arg(config.portForwards.size());
        },
        QStringLiteral("PelkoVMHelper: Failed to persist port forwards: "));
}

void GuestServices::persistSharedFolders() {
    if (!m_folderShareService || !m_owner.configWriter())
        return;
    writeRecordInBackground(
        *m_owner.configWriter(),
        [folders = m_folderShareService->activeFolders()](kit::VMStoredConfig& config) {
            config.sharedFolders = folders;
            config.sharedFolderPath.reset();
            config.sharedFolderReadOnly = false;
            return QStringLiteral("PelkoVMHelper: Persisted %1 shared folder(s)").arg(folders.size());
        },
        QStringLiteral("PelkoVMHelper: Failed to persist shared folders: "));
}

std::set<std::uint16_t> GuestServices::manualPortSet() const {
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
