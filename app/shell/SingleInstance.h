#pragma once
// One PelkoVM per user: the first instance owns a name on the session bus; a later one hands its
// paths (or a bare request to come forward) to it there and ends.

#include "platform/notify/SessionBus.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>

namespace pelko::app {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.pelkovm.PelkoVM")
public:
    static constexpr const char* defaultServiceName = "org.pelkovm.PelkoVM";

    // On the user's session bus unless given another connection.
    explicit SingleInstance(QString serviceName = QString::fromLatin1(defaultServiceName),
                            QObject* parent = nullptr, const QDBusConnection& bus = platform::sessionBus());
    ~SingleInstance() override;

    // Takes the name; false when another process has it. Without a session bus, or with one that
    // does not answer by `deadline`, every process is the only one: a bus that says nothing is
    // no owner's word.
    bool claim(QDeadlineTimer deadline = QDeadlineTimer(platform::sessionBusTimeoutMs));
    // Gives absolute paths to the instance that owns the name; false when none answered by
    // `deadline`.
    bool forwardToRunningInstance(const QStringList& absolutePaths, QDeadlineTimer deadline) const;

public slots:
    Q_SCRIPTABLE void OpenFiles(const QStringList& paths);

signals:
    // Paths from another instance; empty when it was started without any.
    void filesOpened(const QStringList& paths);

private:
    QString m_serviceName;
    QDBusConnection m_bus;
    bool m_owner = false;
};

}  // namespace pelko::app
