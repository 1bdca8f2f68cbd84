#include "app/shell/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace pelko::app {

namespace {
const QString objectPath = QStringLiteral("/org/pelkovm/PelkoVM");
const QString interfaceName = QStringLiteral("org.pelkovm.PelkoVM");
}  // namespace

SingleInstance::SingleInstance(QString serviceName, QObject* parent)
    : QObject(parent), m_serviceName(std::move(serviceName)) {}

SingleInstance::~SingleInstance() {
    if (!m_owner)
        return;
    auto bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath);
    bus.unregisterService(m_serviceName);
}

bool SingleInstance::claim() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return true;
    // The object first, so that a second instance that finds the name also finds it answering.
    bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    if (!bus.registerService(m_serviceName)) {
        bus.unregisterObject(objectPath);
        return false;
    }
    m_owner = true;
    return true;
}

bool SingleInstance::forwardToRunningInstance(const QStringList& absolutePaths) const {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    auto call =
        QDBusMessage::createMethodCall(m_serviceName, objectPath, interfaceName, QStringLiteral("OpenFiles"));
    call << absolutePaths;
    return bus.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::OpenFiles(const QStringList& paths) {
    emit filesOpened(paths);
}

}  // namespace pelko::app
