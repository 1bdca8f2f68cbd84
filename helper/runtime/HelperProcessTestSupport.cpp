/*
 * Runs the helper, quenby and the guest tool as child processes in a throwaway home and watches
 * them from the test's main loop. A sandbox supplies the folders and environment, makes an
 * installed VM and hands back its bundle path. That path then goes to the helper, to a recorder of
 * its state posts and to the commands posted at it. The recorder has to exist before the posts it
 * should count, and the sandbox has to outlive the helper, because its folder is deleted with it.
 */
#include "helper/runtime/HelperProcessTestSupport.h"

#include "helper/common/HelperNotifications.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/testing/MainLoop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>

namespace pelko::helper::testing {

namespace {
// Bounds quenby runs, state waits and the helper's exit; the other child processes get QProcess's
// default of 30 s.
constexpr std::chrono::seconds processTimeout{60};
}  // namespace

// Needs a living QCoreApplication, which knows the executable's folder. The path is joined without
// checking that the program exists.
std::filesystem::path buildProgram(const std::string& name) {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / name;
}

// QTemporaryDir replaces the X's with unique characters and deletes the tree on destruction. Linux
// limits a Unix socket path to 108 bytes and the guests' control sockets lie below this root, so a
// longer template leaves them less room.
HelperSandbox::HelperSandbox() : m_directory(QStringLiteral("/tmp/pelko-helper-XXXXXX")) {
    if (!m_directory.isValid())
        throw std::runtime_error("No temporary folder for the sandbox.");
    m_root = m_directory.path().toStdString();
    // These folders get the umask's permissions, so "run" is narrowed to its owner afterwards, as
    // the XDG rules demand of a runtime folder.
    for (const char* folder : {"home/VMs", "home/.config", "home/.local/share", "run"})
        std::filesystem::create_directories(m_root / folder);
    ::chmod(runtimeFolder().c_str(), 0700);
}

QProcessEnvironment HelperSandbox::environment() const {
    // Starting from the test's own environment passes on PATH and the session bus address; the
    // inserts below replace inherited values.
    auto environment = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString((m_root / "home").string());
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", home + "/.config");
    environment.insert("XDG_DATA_HOME", home + "/.local/share");
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeFolder().string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // A value set in the developer's shell would otherwise reach the children and change what is
    // tested.
    environment.remove("PELKOVM_GUEST_PROGRAM");
    environment.remove("PELKOVM_SIMULATE_UNSUPPORTED_HOST");
    return environment;
}

QProcessEnvironment HelperSandbox::helperEnvironment(const QStringList& answers) const {
    // The local variable hides the method of the same name, hence "this->".
    auto environment = this->environment();
    // Replaces any inherited plugin path. Normalising folds "/build/bin/../test-plugins" into
    // "/build/test-plugins" without touching the disk.
    environment.insert("QT_PLUGIN_PATH",
                       QString::fromStdString(buildProgram("../test-plugins").lexically_normal().string()));
    // Answers {"Stop", "Cancel"} give
    // "pelkoalertanswerer:answers=Stop|Cancel;log=<root>/alerts.jsonl", so an answer must not
    // itself contain '|' or ';'.
    environment.insert("QT_QPA_GENERIC_PLUGINS", "pelkoalertanswerer:answers=" + answers.join('|') +
                                                     ";log=" + QString::fromStdString(alertLog().string()));
    return environment;
}

std::vector<QJsonObject> HelperSandbox::alerts() const {
    std::vector<QJsonObject> alerts;
    QFile log(QString::fromStdString(alertLog().string()));
    // A log that cannot be opened, as when no alert has created it yet, counts as no alerts.
    if (!log.open(QIODevice::ReadOnly))
        return alerts;
    // The newline ending the last record leaves an empty piece, which is skipped. A line that is
    // not valid JSON still adds an entry, an empty object.
    for (const QByteArray& line : log.readAll().split('\n'))
        if (!line.isEmpty())
            alerts.push_back(QJsonDocument::fromJson(line).object());
    return alerts;
}

void HelperSandbox::runQuenby(const QStringList& arguments) const {
    QProcess quenby;
    quenby.setProcessEnvironment(environment());
    quenby.setProcessChannelMode(QProcess::MergedChannels);
    quenby.start(QString::fromStdString(buildProgram("quenby").string()), arguments);
    // False covers both a failed start and a timeout. This wait does not run the main loop, so
    // observers get nothing meanwhile. The exit status is checked apart from the code to catch a
    // crash.
    if (!quenby.waitForFinished(int(std::chrono::milliseconds(processTimeout).count())) ||
        quenby.exitStatus() != QProcess::NormalExit || quenby.exitCode() != 0)
        throw std::runtime_error("quenby " + arguments.join(' ').toStdString() +
                                 " failed: " + quenby.readAll().toStdString());
}

void HelperSandbox::guestCtl(const QStringList& action) const {
    // Sockets are listed only with QDir::System, and they lie in subfolders of the runtime folder.
    // The first match is taken, so only one guest should be running.
    QDirIterator sockets(QString::fromStdString(runtimeFolder().string()), {"control.sock"}, QDir::System,
                         QDirIterator::Subdirectories);
    if (!sockets.hasNext())
        throw std::runtime_error("No guest runs in the sandbox.");
    // The tool wants the folder that holds the socket: "run/x/control.sock" gives "run/x".
    const QString runtime =
        QString::fromStdString(std::filesystem::path(sockets.next().toStdString()).parent_path());
    QProcess ctl;
    ctl.setProcessEnvironment(environment());
    ctl.start(QString::fromStdString(buildProgram("pelkovm-guest").string()),
              QStringList{"ctl", runtime} + action);
    if (!ctl.waitForFinished() || ctl.exitCode() != 0)
        throw std::runtime_error("pelkovm-guest ctl " + action.join(' ').toStdString() +
                                 " failed: " + ctl.readAll().toStdString());
}

std::filesystem::path HelperSandbox::makeInstalledVM(const std::string& name,
                                                     const QStringList& createArguments) const {
    const auto image = m_root / "restore.ipsw";
    // The image is made once per sandbox, and later VMs reuse it.
    if (!std::filesystem::exists(image)) {
        QProcess tool;
        tool.start(QString::fromStdString(buildProgram("pelkovm-restore-image").string()),
                   {QString::fromStdString(image.string()), "--payload", "256K", "--min-cpus", "1",
                    "--min-memory", "1G"});
        if (!tool.waitForFinished() || tool.exitCode() != 0)
            throw std::runtime_error("The restore image could not be made.");
    }
    const QString vmName = QString::fromStdString(name);
    // A failed create throws, so the install below runs only on a bundle that was created.
    runQuenby(QStringList{"create", vmName, "--restore-image", QString::fromStdString(image.string()),
                          "--cpus", "1", "--memory", "1G", "--disk", "20G"} +
              createArguments);
    runQuenby({"install", vmName});
    return vmsFolder() / (name + ".PelkoVM");
}

StateRecorder::StateRecorder(const std::string& bundlePath) {
    // The callback holds this object's address, which is why the class cannot be copied and must
    // unregister on destruction.
    m_token = platform::DistributedNotificationCenter::defaultCenter().addObserver(
        HelperNotifications::stateName(bundlePath),
        [this](const platform::DistributedNotification& notification) {
            m_notifications.push_back(notification.userInfo);
        });
}

StateRecorder::~StateRecorder() {
    platform::DistributedNotificationCenter::defaultCenter().removeObserver(m_token);
}

QStringList StateRecorder::states() const {
    QStringList states;
    // A post without "state" yields an empty string, so indexes still match notifications().
    for (const auto& userInfo : m_notifications)
        states << userInfo.value("state").toString();
    return states;
}

bool StateRecorder::waitForState(const QString& state, int count) {
    // Counts from construction, not from this call: if "running" was already posted once, waiting
    // for the second run needs a count of 2.
    return pelko::testing::runMainLoopUntil([&] { return states().count(state) >= count; }, processTimeout);
}

namespace {

// The helper's last posts travel through the bus and may arrive after its exit was seen. The
// helper flushed them before it ended, so the bus has routed them to this process ahead of the
// answer to a call made now; the main loop then hands them to the observers.
void takeDeliveredNotifications() {
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    bool reached = false;
    // Queued after the ping has returned, so the main loop turns at least until this block has
    // run.
    platform::DispatchQueue::main().async([&reached] { reached = true; });
    pelko::testing::runMainLoopUntil([&reached] { return reached; });
}

}  // namespace

HelperProcess::HelperProcess(const HelperSandbox& sandbox, const QStringList& arguments,
                             const QStringList& answers, const std::filesystem::path& program,
                             std::optional<QProcessEnvironment> environment) {
    // An environment given by the caller replaces the helper's one entirely, and the answers then
    // have no effect.
    m_process.setProcessEnvironment(environment.value_or(sandbox.helperEnvironment(answers)));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QString::fromStdString(program.string()), arguments);
    if (!m_process.waitForStarted())
        throw std::runtime_error("The helper did not start: " + m_process.errorString().toStdString());
    // Saved now because QProcess reports 0 once the process has ended.
    m_pid = m_process.processId();
}

HelperProcess::~HelperProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

// Reaches the helper process alone; ending its guest is left to the helper.
void HelperProcess::sendSignal(int signal) const {
    ::kill(pid_t(m_pid), signal);
}

std::optional<int> HelperProcess::waitForExit() {
    // Waiting through the main loop keeps observers served. On a timeout the process is left
    // running for the destructor to kill.
    if (!pelko::testing::runMainLoopUntil([this] { return m_process.state() == QProcess::NotRunning; },
                                          processTimeout))
        return std::nullopt;
    // Done before returning, so a recorder already holds the helper's last states when the caller
    // looks.
    takeDeliveredNotifications();
    if (m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

QString HelperProcess::output() {
    // readAll empties QProcess's buffer, so the bytes are gathered here and each call returns the
    // output from the start. Decoding the whole also keeps a UTF-8 character split between two
    // reads intact.
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}

void postCommand(const QString& command, const std::string& bundlePath) {
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    const std::map<QString, QString> names{{"stop", HelperNotifications::stopName(bundlePath)},
                                           {"suspend", HelperNotifications::suspendName(bundlePath)},
                                           {"terminate", HelperNotifications::terminateName(bundlePath)},
                                           {"activate", HelperNotifications::activateName(bundlePath)}};
    // An unknown command makes at() throw std::out_of_range instead of posting.
    center.post(names.at(command), {{"ignored", QStringLiteral("payload")}});
}

}  // namespace pelko::helper::testing
