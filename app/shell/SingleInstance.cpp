#include "app/shell/SingleInstance.h"

#include "platform/notify/SessionBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

#include <algorithm>
#include <climits>

namespace pelko::app {

namespace {
const QString objectPath = QStringLiteral("/org/pelkovm/PelkoVM");
const QString interfaceName = QStringLiteral("org.pelkovm.PelkoVM");

// RequestName's flag and the answers that make the caller the owner.
constexpr uint doNotQueue = 4;
constexpr uint primaryOwner = 1;
constexpr uint alreadyOwner = 4;

QDBusMessage busMethod(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// The call's answer, waited for no longer than what is left of `deadline`; an error NoReply
// without asking once it has passed.
QDBusMessage callWithin(const QDBusConnection& bus, const QDBusMessage& call, QDeadlineTimer deadline) {
    if (deadline.hasExpired())
        return call.createErrorReply(QDBusError::NoReply, QStringLiteral("The deadline had passed."));
    const int left = deadline.isForever() ? platform::sessionBusTimeoutMs
                                          : int(std::clamp<qint64>(deadline.remainingTime(), 1, INT_MAX));
    return bus.call(call, QDBus::Block, left);
}

// Whether the bus or the callee said anything: an answer or an error of theirs, not one QtDBus
// made up for a wait that ended or a connection that went.
bool answered(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ErrorMessage)
        return true;
    const QDBusError::ErrorType error = QDBusError(reply).type();
    return error != QDBusError::NoReply && error != QDBusError::Timeout && error != QDBusError::TimedOut &&
           error != QDBusError::Disconnected;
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
    if (!m_bus.isConnected())
        return true;
    // The object first, so that a second instance that finds the name also finds it answering.
    m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    auto request = busMethod(QStringLiteral("RequestName"));
    request << m_serviceName << doNotQueue;
    const QDBusMessage reply = callWithin(m_bus, request, deadline);
    if (!answered(reply)) {
        // Run as without a bus. A bus that takes the request after all gives the name to this
        // process, whose object then answers there and whose quit gives it back.
        m_owner = true;
        return true;
    }
    const uint result = reply.arguments().value(0).toUInt();
    if (reply.type() != QDBusMessage::ReplyMessage || (result != primaryOwner && result != alreadyOwner)) {
        m_bus.unregisterObject(objectPath);
        return false;
    }
    m_owner = true;
    return true;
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
