// pelkovm-test-servicemanager ADDRESS: serves org.freedesktop.systemd1 on the bus at ADDRESS,
// making the scopes it is asked for in real cgroups (it must be root to). It is ready once it
// holds its name on the bus.
#include "peers/servicemanager/ServiceManagerStandIn.h"
#include "platform/virt/UnitProperties.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pelkovm-test-servicemanager ADDRESS\n");
        return 2;
    }
    pelko::platform::registerUnitPropertyTypes();
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromUtf8(argv[1]), QStringLiteral("manager"));
    pelko::servicemanager::ServiceManagerStandIn manager;
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QString::fromLatin1(pelko::servicemanager::ServiceManagerStandIn::path),
                                   &manager) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        std::fprintf(stderr, "pelkovm-test-servicemanager: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return application.exec();
}
