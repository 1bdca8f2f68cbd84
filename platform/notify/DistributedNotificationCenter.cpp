/*
 * Broadcasts named notifications as D-Bus signals and hands the ones that arrive to observers in
 * this process. A post goes out on the bus and comes back through the signal subscription made in
 * the constructor, so the poster's own observers are reached by the same path as everyone else's.
 * The center keeps only its connection's name and looks the connection up in Qt for each
 * operation. The observer map has no lock, so observers are added and removed on the thread where
 * deliver runs.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include "platform/notify/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QThread>
#include <QTimer>

#include <vector>

namespace pelko::platform {

namespace {
const QString objectPath = QStringLiteral("/org/pelkovm/DistributedNotifications");
const QString interfaceName = QStringLiteral("org.pelkovm.DistributedNotification");
const QString signalName = QStringLiteral("Posted");
}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never deleted, so its destructor does not run during static teardown. If the initializer
    // throws, the static stays unset and the next call tries again.
    static auto* center = [] {
        const QDBusConnection bus = sessionBus();
        if (!bus.isConnected())
            throw NotificationCenterError("The session bus is not available: " +
                                          sessionBusError().toStdString());
        return new DistributedNotificationCenter(bus.name());
    }();
    return *center;
}

std::unique_ptr<DistributedNotificationCenter> DistributedNotificationCenter::onConnection(
    const QString& connectionName) {
    // A name Qt already knows yields that existing connection, whichever bus it was opened on; the
    // destructor closes it either way.
    auto connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    if (!connection.isConnected())
        throw NotificationCenterError("The session bus is not available: " +
                                      connection.lastError().message().toStdString());
    boundBusInterfaceCalls(connection);
    return std::unique_ptr<DistributedNotificationCenter>(new DistributedNotificationCenter(connectionName));
}

DistributedNotificationCenter::DistributedNotificationCenter(const QString& connectionName)
    : m_connectionName(connectionName) {
    // Observers run on the main thread, wherever the center was first asked for.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
    // The empty service name accepts the signal from any sender. The slot is matched by its text,
    // so a change to deliver's parameters must be repeated here and in the destructor.
    QDBusConnection(m_connectionName)
        .connect(QString(), objectPath, interfaceName, signalName, this, SLOT(deliver(QString, QVariantMap)));
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    QDBusConnection connection(m_connectionName);
    connection.disconnect(QString(), objectPath, interfaceName, signalName, this,
                          SLOT(deliver(QString, QVariantMap)));
    // The session bus connection is shared with other users in the process and stays open; a
    // connection under another name ends with its center.
    if (m_connectionName != sessionBus().name())
        QDBusConnection::disconnectFromBus(m_connectionName);
}

void DistributedNotificationCenter::post(const QString& name, const QVariantMap& userInfo) {
    auto message = QDBusMessage::createSignal(objectPath, interfaceName, signalName);
    message << name << userInfo;
    // Success means the signal was queued for sending, not that anyone received it.
    if (!QDBusConnection(m_connectionName).send(message))
        throw NotificationCenterError("Could not post the notification " + name.toStdString() + ".");
}

DistributedNotificationCenter::ObserverToken DistributedNotificationCenter::addObserver(const QString& name,
                                                                                        Observer observer) {
    // Tokens count up from 1 and are not reused, so removing a stale one does nothing, and the
    // map's order is the order of registration.
    const auto token = m_nextToken++;
    m_observers.emplace(token, std::make_pair(name, std::move(observer)));
    return token;
}

void DistributedNotificationCenter::removeObserver(ObserverToken token) {
    m_observers.erase(token);
}

std::optional<qint64> DistributedNotificationCenter::processIdOfSender(const QString& sender) const {
    if (sender.isEmpty())
        return std::nullopt;
    // Bounded where the connection was made: a silent bus costs at most sessionBusTimeoutMs.
    auto* bus = QDBusConnection(m_connectionName).interface();
    if (!bus)
        return std::nullopt;
    const QDBusReply<uint> reply = bus->servicePid(sender);
    // A timeout lands here as well as a vanished connection, so an empty result does not prove
    // that the process has ended.
    if (!reply.isValid())
        return std::nullopt;
    return qint64(reply.value());
}

void DistributedNotificationCenter::afterPendingDeliveries(std::function<void()> done) {
    // The bus answers a ping only after it has routed to us every message it took before it, and
    // those arrive in order; the answer's turn of the main loop then comes after their delivery.
    const auto ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // A bus still silent at the deadline will hand over nothing worth waiting longer for.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection(m_connectionName).asyncCall(ping, sessionBusTimeoutMs), this);
    // The watcher also finishes on an error or a timeout, so done runs then too. The timer's
    // context is the center, since the watcher is about to be deleted; if the center goes first,
    // done is never called.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        QTimer::singleShot(0, watcher->parent(), done);
    });
}

void DistributedNotificationCenter::deliver(const QString& name, const QVariantMap& userInfo) {
    // Copy first: an observer may add or remove observers while it runs.
    std::vector<Observer> matching;
    for (const auto& [token, entry] : m_observers)
        if (entry.first == name)
            matching.push_back(entry.second);
    // The D-Bus message exists only while the bus is making the call; a direct call leaves the
    // sender empty.
    const DistributedNotification notification{name, userInfo,
                                               calledFromDBus() ? message().service() : QString()};
    // An observer removed by an earlier one in this loop is still called; one added here first
    // hears the next notification.
    for (const auto& observer : matching)
        observer(notification);
}

}  // namespace pelko::platform
