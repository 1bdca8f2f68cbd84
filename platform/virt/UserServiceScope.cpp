// The request is org.freedesktop.systemd1.Manager.StartTransientUnit; its job's end comes as the
// manager's JobRemoved signal, which is listened for before the request is sent so that it cannot
// be missed.
#include "platform/virt/UserServiceScope.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/UnitProperties.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QMap>
#include <QTimer>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

namespace {

const QString manager = QStringLiteral("org.freedesktop.systemd1");
const QString managerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

// The results of the manager's jobs, by job, as they end.
class JobWatch : public QObject {
    Q_OBJECT
public:
    QMap<QString, QString> results;

public slots:
    // JobRemoved(u id, o job, s unit, s result).
    void jobRemoved(const QDBusMessage& signal) {
        const QList<QVariant> arguments = signal.arguments();
        if (arguments.size() == 4)
            results.insert(arguments[1].value<QDBusObjectPath>().path(), arguments[3].toString());
    }
};

UnitProperty property(const char* name, const QVariant& value) {
    return {QString::fromLatin1(name), QDBusVariant(value)};
}

UnitProperties propertiesOf(pid_t pid, const GuestBounds& bounds) {
    UnitProperties properties = {
        property("PIDs", QVariant::fromValue(QList<uint>{uint(pid)})),
        property("Delegate", true),
        property("TasksMax", qulonglong(bounds.tasks + UserServiceScope::wardenTasks)),
    };
    if (bounds.cpus > 0)
        properties.append(property("CPUQuotaPerSecUSec", qulonglong(bounds.cpus) * 1'000'000ULL));
    // A guest's memory is what it holds, swapped or not: none is swapped beyond it.
    if (bounds.memoryBytes > 0) {
        properties.append(property("MemoryMax", qulonglong(bounds.memoryBytes)));
        properties.append(property("MemorySwapMax", qulonglong(0)));
    }
    return properties;
}

std::string text(const QString& string) {
    return string.toStdString();
}

// In the child: speaks to the bus through QtDBus, which wants an application object for its
// event loop.
std::string ask(const std::string& unit, pid_t pid, const GuestBounds& bounds,
                std::chrono::milliseconds timeout) {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty())
        return "no session bus is named (DBUS_SESSION_BUS_ADDRESS is not set)";
    int argc = 1;
    char name[] = "pelkovm-guest";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    registerUnitPropertyTypes();
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("scope"));
    if (!bus.isConnected())
        return "the session bus cannot be reached (" + text(bus.lastError().message()) + ")";
    JobWatch watch;
    if (!bus.connect(manager, managerPath, managerInterface, QStringLiteral("JobRemoved"), &watch,
                     SLOT(jobRemoved(QDBusMessage))))
        return "the user's service manager's jobs cannot be followed (" + text(bus.lastError().message()) +
               ")";
    QDBusMessage request = QDBusMessage::createMethodCall(manager, managerPath, managerInterface,
                                                          QStringLiteral("StartTransientUnit"));
    request << QString::fromStdString(unit) << QStringLiteral("fail")
            << QVariant::fromValue(propertiesOf(pid, bounds)) << QVariant::fromValue(AuxiliaryUnits{});
    const QDBusMessage reply = bus.call(request, QDBus::Block, int(timeout.count()));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
            reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return "no user's service manager is on the session bus (" + text(reply.errorMessage()) + ")";
        return "the user's service manager refused the scope (" + text(reply.errorName()) + ": " +
               text(reply.errorMessage()) + ")";
    }
    const QString job = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (job.isEmpty())
        return "the user's service manager answered with no job for the scope";
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (watch.results.contains(job))
            loop.quit();
    });
    tick.start(5);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    if (!watch.results.contains(job))
        return "the user's service manager did not finish the scope's job within " +
               std::to_string(timeout.count()) + " ms";
    if (const QString result = watch.results.value(job); result != QStringLiteral("done"))
        return "the user's service manager's job for the scope ended as '" + text(result) + "'";
    return {};
}

}  // namespace

std::string UserServiceScope::start(const std::string& unit, pid_t pid, const GuestBounds& bounds,
                                    std::chrono::milliseconds timeout) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "no pipe to ask through (" + std::string(std::strerror(errno)) + ")";
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const pid_t asker = ::fork();
    if (asker < 0)
        return "no process to ask through (" + std::string(std::strerror(errno)) + ")";
    if (asker == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        readEnd.reset();
        const std::string why = ask(unit, pid, bounds, timeout);
        const ssize_t written = ::write(writeEnd.get(), why.data(), why.size());
        ::_exit(written == ssize_t(why.size()) ? 0 : 1);
    }
    writeEnd.reset();
    std::string why;
    char buffer[512];
    for (ssize_t got; (got = ::read(readEnd.get(), buffer, sizeof(buffer))) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        why.append(buffer, std::size_t(got));
    }
    int status = 0;
    while (::waitpid(asker, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the process that asked the user's service manager ended early";
    return why;
}

}  // namespace pelko::platform

#include "UserServiceScope.moc"
