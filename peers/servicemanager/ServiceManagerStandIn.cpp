// The answer is sent before the job's signal, as the real manager sends them (unless told otherwise).
#include "peers/servicemanager/ServiceManagerStandIn.h"

#include "peers/servicemanager/ScopeCgroups.h"
#include "peers/servicemanager/UnitProperties.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <sys/stat.h>

#include <optional>

namespace pelko::servicemanager {

namespace {

const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString invalidArguments = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");

// Carries the D-Bus error name and text that handleMessage sends back as the error reply. Parsing
// itself sends nothing.
struct Refusal {
    QString name;
    QString message;
};

// Takes only an unsigned 64-bit value (D-Bus type t). A bound sent as a string or a 32-bit number
// gives nullopt, which requestOf turns into a refusal instead of converting it.
std::optional<std::uint64_t> number(const QVariant& value) {
    if (value.metaType().id() != QMetaType::ULongLong)
        return std::nullopt;
    return value.toULongLong();
}

// An array of numbers arrives as a QDBusArgument still to be read, so its signature is checked
// before extraction: only "au" is read. An empty array gives an empty vector, not nullopt, and
// requestOf refuses that itself.
std::optional<std::vector<pid_t>> processes(const QVariant& value) {
    if (value.metaType().id() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QStringLiteral("au"))
        return std::nullopt;
    QList<uint> list;
    argument >> list;
    return std::vector<pid_t>(list.begin(), list.end());
}

// The request as the stand-in understands it, or why it refuses it.
std::variant<ScopeRequest, Refusal> requestOf(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // This must come before the arguments are indexed: a matching signature guarantees four of
    // them, of the types the casts below expect.
    if (message.signature() != QStringLiteral("ssa(sv)a(sa(sv))"))
        return Refusal{invalidArguments, QStringLiteral("StartTransientUnit takes (ssa(sv)a(sa(sv)))")};
    ScopeRequest request;
    request.unit = arguments[0].toString().toStdString();
    // The name becomes a folder's name, so a slash is refused. ".scope" alone is 6 characters and
    // is refused for having no name before the suffix; "a.scope", with 7, passes.
    if (!request.unit.ends_with(".scope") || request.unit.find('/') != std::string::npos ||
        request.unit.size() <= 6)
        return Refusal{invalidArguments, QStringLiteral("Only scopes are made here")};
    if (const QString mode = arguments[1].toString();
        mode != QStringLiteral("fail") && mode != QStringLiteral("replace"))
        return Refusal{invalidArguments, QStringLiteral("Unknown mode ") + mode};
    const auto properties = qdbus_cast<UnitProperties>(arguments[2].value<QDBusArgument>());
    const auto auxiliary = qdbus_cast<AuxiliaryUnits>(arguments[3].value<QDBusArgument>());
    // Decoded only to see whether it is empty: an extra unit is refused openly, not dropped
    // without a word.
    if (!auxiliary.isEmpty())
        return Refusal{invalidArguments, QStringLiteral("Auxiliary units are not made here")};
    // Each property must be both known by name and of the right type, else the whole request is
    // refused and nothing is made. If a property is given twice, the later value replaces the
    // earlier one.
    for (const UnitProperty& property : properties) {
        const QVariant value = property.value.variant();
        bool understood = false;
        if (property.name == QStringLiteral("PIDs")) {
            const auto pids = processes(value);
            understood = pids && !pids->empty();
            if (pids)
                request.pids = *pids;
        } else if (property.name == QStringLiteral("Delegate")) {
            understood = value.metaType().id() == QMetaType::Bool;
            // For a value that is no bool this stores a conversion of no meaning, but understood
            // is then false and the request is refused before anyone reads it.
            request.delegate = value.toBool();
        } else if (property.name == QStringLiteral("TasksMax")) {
            // The assignment stores the number and tests it in one step: a value of another type
            // leaves the bound unset and understood false.
            understood = (request.tasksMax = number(value)).has_value();
        } else if (property.name == QStringLiteral("CPUQuotaPerSecUSec")) {
            understood = (request.cpuQuotaPerSecond = number(value)).has_value();
        } else if (property.name == QStringLiteral("MemoryMax")) {
            understood = (request.memoryMax = number(value)).has_value();
        } else if (property.name == QStringLiteral("MemorySwapMax")) {
            understood = (request.memorySwapMax = number(value)).has_value();
        }
        if (!understood)
            return Refusal{invalidArguments, QStringLiteral("Unknown property or value: ") + property.name};
    }
    // Reached without processes only when no PIDs property was sent, as an empty one was refused
    // in the loop. handleMessage relies on this when it takes the first process.
    if (request.pids.empty())
        return Refusal{invalidArguments, QStringLiteral("A scope needs processes")};
    return request;
}

// The owner of a process is read as the owner of its /proc folder. A process that has gone gives
// uid_t(-1), which does not match an ordinary caller's id, so handleMessage refuses it.
uid_t ownerOf(pid_t pid) {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return uid_t(-1);
    return info.st_uid;
}

gid_t groupOf(pid_t pid) {
    struct stat info {};
    ::stat(("/proc/" + std::to_string(pid)).c_str(), &info);
    return info.st_gid;
}

// The JobRemoved signal of a job's end.
QDBusMessage jobRemoved(uint job, const QDBusObjectPath& jobPath, const QString& unit,
                        const QString& result) {
    QDBusMessage removed = QDBusMessage::createSignal(QString::fromLatin1(ServiceManagerStandIn::path),
                                                      managerInterface, QStringLiteral("JobRemoved"));
    // The order is the signal's signature, u o s s, as introspect declares it. The path is wrapped
    // in a QVariant because a message's arguments are QVariants.
    removed << job << QVariant::fromValue(jobPath) << unit << result;
    return removed;
}

QDBusMessage jobRemoved(uint job, const QDBusObjectPath& jobPath, const std::string& unit, bool done) {
    return jobRemoved(job, jobPath, QString::fromStdString(unit),
                      done ? QStringLiteral("done") : QStringLiteral("failed"));
}

// What a busy manager sends every client that follows its jobs: the ends of other units' jobs, here
// each with a result far longer than any real one.
void endOtherJobs(const QDBusConnection& connection, uint& lastJob) {
    // 2 << 20 is 2,097,152 characters, so 24 signals carry about 48 MiB of results that a client
    // must get through before its own answer.
    constexpr int otherJobs = 24;
    const QString longResult(2 << 20, QLatin1Char('x'));
    for (int other = 0; other < otherJobs; ++other) {
        const uint job = ++lastJob;
        connection.send(jobRemoved(
            job, QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/") + QString::number(job)),
            QStringLiteral("other-%1.service").arg(other), longResult));
    }
}

}  // namespace

// An unknown name gives nullopt, on which main prints its usage and exits. "none" is not in the
// table either: it is had by leaving the option out.
std::optional<Misbehaviour> misbehaviourNamed(std::string_view name) {
    const std::pair<std::string_view, Misbehaviour> names[] = {
        {"never-answers", Misbehaviour::neverAnswers},
        {"moves-nothing", Misbehaviour::movesNothing},
        {"done-before-reply", Misbehaviour::doneBeforeReply},
        {"leaves-bounds", Misbehaviour::leavesBounds},
        {"hands-down-no-cpu", Misbehaviour::handsDownNoCpu},
        {"floods-other-jobs", Misbehaviour::floodsOtherJobs},
    };
    for (const auto& [each, misbehaviour] : names)
        if (each == name)
            return misbehaviour;
    return std::nullopt;
}

// The same text is returned whatever path is asked about. It must be kept in step with the
// signature requestOf checks and the arguments jobRemoved sends.
QString ServiceManagerStandIn::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.systemd1.Manager\">"
        "<method name=\"StartTransientUnit\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/>"
        "<arg type=\"a(sv)\" direction=\"in\"/><arg type=\"a(sa(sv))\" direction=\"in\"/>"
        "<arg type=\"o\" direction=\"out\"/></method>"
        "<signal name=\"JobRemoved\"><arg type=\"u\"/><arg type=\"o\"/><arg type=\"s\"/><arg "
        "type=\"s\"/></signal>"
        "</interface>");
}

// Checks run from the cheapest to those that need the bus, /proc or the cgroups, and the first
// that fails sends the one error reply. Returning true on each path tells QtDBus that the call is
// dealt with, so that it sends no error of its own, even where nothing is answered.
bool ServiceManagerStandIn::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.interface() != managerInterface || message.member() != QStringLiteral("StartTransientUnit")) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                 QStringLiteral("Not known here: ") + message.member()));
        return true;
    }
    auto parsed = requestOf(message);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        connection.send(message.createErrorReply(refusal->name, refusal->message));
        return true;
    }
    // Placed after parsing, so a malformed request is still refused in this mode; only a
    // well-formed one is met with silence.
    if (m_misbehaviour == Misbehaviour::neverAnswers)
        return true;
    // A reference, as the steps below change the request in place before makeScope gets it.
    ScopeRequest& request = std::get<ScopeRequest>(parsed);
    // Process 0 is the caller, by the number the bus knows it under.
    for (pid_t& pid : request.pids)
        if (pid == 0)
            pid = pid_t(connection.interface()->servicePid(message.service()).value());
    // A user's manager moves only that user's processes.
    const uid_t caller = connection.interface()->serviceUid(message.service()).value();
    // Runs after 0 has been replaced by the caller's real number, since there is no /proc/0 to
    // look up. Root may name processes of any user; for others one foreign process refuses the
    // whole request.
    for (const pid_t pid : request.pids)
        if (caller != 0 && ownerOf(pid) != caller) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                         QStringLiteral("Not the caller's process")));
            return true;
        }
    // One folder left in any hierarchy is enough to refuse. The cpu controller's own is looked at
    // too, even when the scope is about to be made without it.
    for (const auto& folder : scopeFolders(request.unit))
        if (std::filesystem::exists(folder)) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.systemd1.UnitExists"),
                                                     QStringLiteral("Unit ") +
                                                         QString::fromStdString(request.unit) +
                                                         QStringLiteral(" already exists")));
            return true;
        }
    if (m_misbehaviour == Misbehaviour::floodsOtherJobs)
        endOtherJobs(connection, m_lastJob);
    if (m_misbehaviour == Misbehaviour::handsDownNoCpu) {
        // The quota goes together with the controller, so that makeScope is not asked for a CPU
        // bound it has been told to make no folder for.
        request.cpuController = false;
        request.cpuQuotaPerSecond.reset();
    }
    if (m_misbehaviour == Misbehaviour::leavesBounds) {
        // Only the bounds go: the processes, the name and the delegation stay, so the scope is
        // otherwise made as asked.
        request.tasksMax.reset();
        request.cpuQuotaPerSecond.reset();
        request.memoryMax.reset();
        request.memorySwapMax.reset();
    }
    // In these two modes makeScope is not called and failed stays empty, so the job is reported
    // done though nothing was made.
    const bool makes =
        m_misbehaviour != Misbehaviour::movesNothing && m_misbehaviour != Misbehaviour::doneBeforeReply;
    const std::string failed =
        makes ? makeScope(request, caller, groupOf(request.pids.front())) : std::string();
    if (!failed.empty())
        qWarning("pelkovm-test-servicemanager: %s", failed.c_str());
    // Counted up before use, so the first job is number 1. The reply and the signal carry the same
    // path, by which a client matches them.
    const uint job = ++m_lastJob;
    const QDBusObjectPath jobPath(QStringLiteral("/org/freedesktop/systemd1/job/") + QString::number(job));
    if (m_misbehaviour == Misbehaviour::doneBeforeReply)
        connection.send(jobRemoved(job, jobPath, request.unit, true));
    connection.send(message.createReply(QVariant::fromValue(jobPath)));
    // Sent here in all other modes, so each job ends exactly once. A scope that could not be made
    // still gets a normal reply; its failure shows only in this signal's result.
    if (m_misbehaviour != Misbehaviour::doneBeforeReply)
        connection.send(jobRemoved(job, jobPath, request.unit, failed.empty()));
    return true;
}

}  // namespace pelko::servicemanager
