#pragma once
// The D-Bus forms a service manager's transient unit is asked for with: its properties (a(sv)) and
// its auxiliary units (a(sa(sv))), as org.freedesktop.systemd1.Manager.StartTransientUnit takes
// them.

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QString>

namespace pelko::servicemanager {

struct UnitProperty {
    QString name;
    QDBusVariant value;
};
using UnitProperties = QList<UnitProperty>;

struct AuxiliaryUnit {
    QString name;
    UnitProperties properties;
};
using AuxiliaryUnits = QList<AuxiliaryUnit>;

QDBusArgument& operator<<(QDBusArgument& argument, const UnitProperty& property);
const QDBusArgument& operator>>(const QDBusArgument& argument, UnitProperty& property);
QDBusArgument& operator<<(QDBusArgument& argument, const AuxiliaryUnit& unit);
const QDBusArgument& operator>>(const QDBusArgument& argument, AuxiliaryUnit& unit);

// Makes the forms known to QtDBus; once per process, before the first message that carries them.
void registerUnitPropertyTypes();

}  // namespace pelko::servicemanager

Q_DECLARE_METATYPE(pelko::servicemanager::UnitProperty)
Q_DECLARE_METATYPE(pelko::servicemanager::AuxiliaryUnit)
