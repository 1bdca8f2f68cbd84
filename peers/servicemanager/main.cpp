// pelkovm-test-servicemanager [--misbehave HOW] ADDRESS: serves org.freedesktop.systemd1 on the bus
// at ADDRESS, making the scopes it is asked for in real cgroups (it must be root to), or
// misbehaving as told (ServiceManagerStandIn.h names how). It is ready once it holds its name on
// the bus.
#include "peers/servicemanager/ServiceManagerStandIn.h"
#include "peers/servicemanager/UnitProperties.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    using namespace pelko::servicemanager;
    QCoreApplication application(argc, argv);
    std::optional<Misbehaviour> misbehaviour = Misbehaviour::none;
    if (argc == 4 && std::strcmp(argv[1], "--misbehave") == 0)
        misbehaviour = misbehaviourNamed(argv[2]);
    if ((argc != 2 && argc != 4) || (argc == 4 && std::strcmp(argv[1], "--misbehave") != 0) ||
        !misbehaviour) {
        std::fprintf(stderr,
                     "usage: pelkovm-test-servicemanager [--misbehave never-answers|moves-nothing|"
                     "done-before-reply|leaves-bounds|hands-down-no-cpu|floods-other-jobs] ADDRESS\n");
        return 2;
    }
    registerUnitPropertyTypes();
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromUtf8(argv[argc - 1]), QStringLiteral("manager"));
    ServiceManagerStandIn manager(*misbehaviour);
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QString::fromLatin1(ServiceManagerStandIn::path), &manager) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        std::fprintf(stderr, "pelkovm-test-servicemanager: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return application.exec();
}
