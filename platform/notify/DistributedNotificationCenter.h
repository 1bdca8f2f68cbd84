#pragma once
// Notifications between processes of the same user, over the D-Bus session bus.
// A post is one broadcast signal carrying the notification's name and user info;
// every process (the poster included) that observes that name receives it on its
// main thread.

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

class QDBusConnection;

namespace pelko::platform {

struct DistributedNotification {
    QString name;
    QVariantMap userInfo;
    // The poster's unique bus name (":1.42"); empty for one made in this process by hand. A
    // receiver that must know who posted resolves it with processIdOfSender.
    QString sender{};
};

class NotificationCenterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DistributedNotificationCenter : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    using Observer = std::function<void(const DistributedNotification&)>;
    using ObserverToken = quint64;

    // The center on the user's session bus. Throws NotificationCenterError when
    // there is no session bus to talk to.
    static DistributedNotificationCenter& defaultCenter();

    // A center on a bus connection of its own name (tests stand in for another process with it).
    static std::unique_ptr<DistributedNotificationCenter> onConnection(const QString& connectionName);

    ~DistributedNotificationCenter() override;

    // Values must be D-Bus representable (strings, integers of fixed width, Booleans, doubles…).
    void post(const QString& name, const QVariantMap& userInfo = {});
    ObserverToken addObserver(const QString& name, Observer observer);
    void removeObserver(ObserverToken token);

    // The process behind a unique bus name, as the bus daemon saw it connect; nothing once that
    // connection has gone. Blocks for one round trip to the bus.
    std::optional<qint64> processIdOfSender(const QString& sender) const;
    // Calls `done` on the main thread once every notification that the bus routed to this
    // process before now has reached its observers: a process that posted and then ended has
    // been heard in full.
    void afterPendingDeliveries(std::function<void()> done);

private slots:
    void deliver(const QString& name, const QVariantMap& userInfo);

private:
    explicit DistributedNotificationCenter(const QString& connectionName);

    QString m_connectionName;
    ObserverToken m_nextToken = 1;
    std::map<ObserverToken, std::pair<QString, Observer>> m_observers;
};

}  // namespace pelko::platform
