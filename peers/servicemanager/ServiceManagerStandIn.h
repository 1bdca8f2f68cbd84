#pragma once
// org.freedesktop.systemd1.Manager at /org/freedesktop/systemd1 as far as a warden asks it:
// StartTransientUnit for a scope of the caller's own processes, its job reported done or failed by
// JobRemoved. Anything else it is asked (another method, a property or mode it does not know, an
// auxiliary unit, another user's process) it refuses as the real one refuses what it cannot do.

#include <QDBusVirtualObject>

namespace pelko::servicemanager {

class ServiceManagerStandIn : public QDBusVirtualObject {
public:
    static constexpr const char* path = "/org/freedesktop/systemd1";

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    uint m_lastJob = 0;
};

}  // namespace pelko::servicemanager
