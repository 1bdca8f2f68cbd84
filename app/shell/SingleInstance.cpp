#include "app/shell/SingleInstance.h"

#include "platform/notify/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace pelko::app {

namespace {
const QString objectPath = QStringLiteral("/org/pelkovm/PelkoVM");
const QString interfaceName = QStringLiteral("org.pelkovm.PelkoVM");
}  // namespace

SingleInstance::SingleInstance(QString serviceName, QObject* parent, const QDBusConnection& bus)
    : QObject(parent), m_serviceName(std::move(serviceName)), m_bus(bus) {}

SingleInstance::~SingleInstance() {
    if (!m_owner)
        return;
    m_bus.unregisterObject(objectPath);
    // The name is given back without waiting for the bus to say so: a quit never waits on a bus
    // that stopped answering, which frees the name anyway once this process has gone.
    auto release = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
    release << m_serviceName;
    m_bus.call(release, QDBus::NoBlock);
}

bool SingleInstance::claim() {
    if (!m_bus.isConnected())
        return true;
    // The object first, so that a second instance that finds the name also finds it answering.
    m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    if (!m_bus.registerService(m_serviceName)) {
        m_bus.unregisterObject(objectPath);
        return false;
    }
    m_owner = true;
    return true;
}

bool SingleInstance::forwardToRunningInstance(const QStringList& absolutePaths) const {
    if (!m_bus.isConnected())
        return false;
    auto call =
        QDBusMessage::createMethodCall(m_serviceName, objectPath, interfaceName, QStringLiteral("OpenFiles"));
    call << absolutePaths;
    return m_bus.call(call, QDBus::Block, platform::sessionBusTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::OpenFiles(const QStringList& paths) {
    emit filesOpened(paths);
}

}  // namespace pelko::app
