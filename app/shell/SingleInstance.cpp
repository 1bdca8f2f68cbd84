#include "app/shell/SingleInstance.h"

#include "platform/notify/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

#include <algorithm>
#include <climits>

namespace pelko::app {

namespace {
const QString objectPath = QStringLiteral("/org/pelkovm/PelkoVM");
const QString interfaceName = QStringLiteral("org.pelkovm.PelkoVM");

QDBusMessage busMethod(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// What is left of `deadline` as a bus call's timeout: at least 1 ms, as 0 and less are
// QtDBus's own default.
int timeLeft(QDeadlineTimer deadline) {
    if (deadline.isForever())
        return platform::sessionBusTimeoutMs;
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, INT_MAX));
}

// The call's answer, waited for no longer than what is left of `deadline`; an error NoReply
// without asking once it has passed.
QDBusMessage callWithin(const QDBusConnection& bus, const QDBusMessage& call, QDeadlineTimer deadline) {
    if (deadline.hasExpired())
        return call.createErrorReply(QDBusError::NoReply, QStringLiteral("The deadline had passed."));
    return bus.call(call, QDBus::Block, timeLeft(deadline));
}

// Whether the bus said anything: not an error QtDBus made up for a wait that ended or a
// connection that went.
bool answered(const QDBusError& error) {
    return error.type() != QDBusError::NoReply && error.type() != QDBusError::Timeout &&
           error.type() != QDBusError::TimedOut && error.type() != QDBusError::Disconnected;
}
}  // namespace

SingleInstance::SingleInstance(QString serviceName, QObject* parent, const QDBusConnection& bus)
    : QObject(parent), m_serviceName(std::move(serviceName)), m_bus(bus) {}

SingleInstance::~SingleInstance() {
    if (!m_owner)
        return;
    m_bus.unregisterObject(objectPath);
    // The name is given back without waiting for the bus to say so: a quit never waits on a bus
    // that stopped answering, which frees the name anyway once this process has gone.
    auto release = busMethod(QStringLiteral("ReleaseName"));
    release << m_serviceName;
    m_bus.call(release, QDBus::NoBlock);
}

bool SingleInstance::claim(QDeadlineTimer deadline) {
    QDBusConnectionInterface* bus = m_bus.isConnected() ? m_bus.interface() : nullptr;
    if (!bus || deadline.hasExpired())
        return true;
    // The object first, so that a second instance that finds the name also finds it answering.
    m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    const int usualTimeout = bus->timeout();
    bus->setTimeout(timeLeft(deadline));
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus->registerService(m_serviceName, QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    const bool owner = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
    // Asked again through the connection, whose answer the bus has at once, only so that QtDBus
    // knows the name is this process's and delivers the process's own calls to it within.
    if (owner && !deadline.hasExpired()) {
        bus->setTimeout(timeLeft(deadline));
        m_bus.registerService(m_serviceName);
    }
    bus->setTimeout(usualTimeout);
    if (owner || !answered(reply.error())) {
        // Without an answer, as without a bus. A bus that takes the request after all gives the
        // name to this process, whose object then answers there and whose quit gives it back.
        m_owner = true;
        return true;
    }
    m_bus.unregisterObject(objectPath);
    return false;
}

bool SingleInstance::forwardToRunningInstance(const QStringList& absolutePaths,
                                              QDeadlineTimer deadline) const {
    if (!m_bus.isConnected())
        return false;
    auto call =
        QDBusMessage::createMethodCall(m_serviceName, objectPath, interfaceName, QStringLiteral("OpenFiles"));
    call << absolutePaths;
    return callWithin(m_bus, call, deadline).type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::OpenFiles(const QStringList& paths) {
    emit filesOpened(paths);
}

}  // namespace pelko::app
