// Structures as D-Bus writes them: (sv) and (sa(sv)).
#include "peers/servicemanager/UnitProperties.h"

#include <QDBusMetaType>

namespace pelko::servicemanager {

// beginStructure and endStructure make the two fields one (sv); without them they would be written
// as separate values.
QDBusArgument& operator<<(QDBusArgument& argument, const UnitProperty& property) {
    argument.beginStructure();
    argument << property.name << property.value;
    argument.endStructure();
    return argument;
}

// Fields are read in the order the writer above puts them.
const QDBusArgument& operator>>(const QDBusArgument& argument, UnitProperty& property) {
    argument.beginStructure();
    argument >> property.name >> property.value;
    argument.endStructure();
    return argument;
}

// The property list is written through the operator for UnitProperty, which gives the inner a(sv).
QDBusArgument& operator<<(QDBusArgument& argument, const AuxiliaryUnit& unit) {
    argument.beginStructure();
    argument << unit.name << unit.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, AuxiliaryUnit& unit) {
    argument.beginStructure();
    argument >> unit.name >> unit.properties;
    argument.endStructure();
    return argument;
}

// The lists are registered as well as their elements, because QtDBus looks up each type by its own
// metatype.
void registerUnitPropertyTypes() {
    qDBusRegisterMetaType<UnitProperty>();
    qDBusRegisterMetaType<UnitProperties>();
    qDBusRegisterMetaType<AuxiliaryUnit>();
    qDBusRegisterMetaType<AuxiliaryUnits>();
}

}  // namespace pelko::servicemanager
