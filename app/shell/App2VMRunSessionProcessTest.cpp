// The run sessions with the real helper, copied from the build's application directory into
// bundles of a private home, running the simulated machine.
#include "app/shell/App2VMRunSession.h"

#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/HelperProcess.h"
#include "app/shell/ShellTestSupport.h"
#include "helper/runtime/HelperProcessTestSupport.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include <signal.h>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
using Kind = App2VMRunSession::StateKind;
using testing::text;

constexpr auto processWait = 60s;

// The helpers a session launches inherit this process's environment: the sandbox's home and
// folders, and the plugin that answers their alerts with the first of `answers` they offer.
class SandboxEnvironment {
public:
    explicit SandboxEnvironment(const helper::testing::HelperSandbox& sandbox,
                                const QStringList& answers = {QStringLiteral("OK")}) {
        const auto environment = sandbox.helperEnvironment(answers);
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                 "QT_PLUGIN_PATH", "QT_QPA_GENERIC_PLUGINS"})
            m_scoped.push_back(std::make_unique<pelko::testing::ScopedEnvironment>(
                name, environment.value(QString::fromLatin1(name)).toStdString()));
    }

private:
    std::vector<std::unique_ptr<pelko::testing::ScopedEnvironment>> m_scoped;
};

// One library over the sandbox's VMs, with every status its first row took, in order.
class Library {
public:
    Library(testing::ShellFixture& fixture, const helper::testing::HelperSandbox& sandbox)
        : registry(RunSessionContext{.notificationCenter =
                                         &platform::DistributedNotificationCenter::defaultCenter()}),
          store(fixture.defaults(), registry, {}, sandbox.vmsFolder()) {
        QObject::connect(&store, &App2VMStore::vmsChanged, [this] {
            if (!store.vms().empty() && (statuses.isEmpty() || statuses.last() != store.vms()[0].status))
                statuses << store.vms()[0].status;
        });
        // As a launch shows it: once the known bundles are read.
        testing::waitForReads(store);
    }

    const App2VM& row() const { return store.vms().at(0); }
    App2VMRunSession* session() const { return registry.session(row().bundlePath); }
    void start() { registry.startVM(row().bundlePath, &store, row().id, std::nullopt, false); }
    bool waitForStatus(const QString& status) {
        return pelko::testing::runMainLoopUntil([&] { return row().status == status; }, processWait);
    }
    qint64 helperPID() const { return session()->helperProcess()->processIdentifier(); }

    App2VMSessionRegistry registry;
    App2VMStore store;
    QStringList statuses;
};

bool requireSessionBus() {
    if (QDBusConnection::sessionBus().isConnected())
        return true;
    if (qEnvironmentVariable("CI") == "true")
        ADD_FAILURE() << "no D-Bus session bus in CI";
    return false;
}

bool waitUntilEnded(qint64 pid) {
    return pelko::testing::runMainLoopUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, processWait);
}

// The processes of this user that run `executable`.
std::vector<qint64> processesRunning(const std::filesystem::path& executable) {
    std::vector<qint64> found;
    std::error_code error;
    const auto expected = std::filesystem::weakly_canonical(executable, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) == expected)
            found.push_back(std::stoll(name));
    }
    return found;
}

TEST(App2VMRunSessionProcess, StartSuspendShutDownKillAndTerminateAreFollowedByTheRow) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    SandboxEnvironment environment(sandbox);
    const auto bundle = sandbox.makeInstalledVM("Dev");
    testing::ShellFixture fixture;
    Library library(fixture, sandbox);
    library.store.addBundles({text(bundle)});
    testing::waitForReads(library.store);

    library.start();
    ASSERT_TRUE(library.waitForStatus("Running")) << library.statuses.join(" | ").toStdString();
    EXPECT_EQ(library.statuses.mid(1, 2), (QStringList{"Starting\u2026", "Running"}));
    EXPECT_TRUE(std::filesystem::exists(bundle / "Helper/Dev.app/Contents/MacOS/PelkoVMHelper"));

    // Another program on the bus cannot speak for the helper.
    auto impostor = platform::DistributedNotificationCenter::onConnection("impostor");
    impostor->post(helperNotificationName(HelperNotification::state, library.row().bundlePath),
                   {{"state", QString("failed")}, {"error", QString("forged")}});
    bool heard = false;
    platform::DistributedNotificationCenter::defaultCenter().afterPendingDeliveries([&] { heard = true; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return heard; }));
    EXPECT_EQ(library.row().status, "Running");
    EXPECT_EQ(library.store.lastStartError(), std::nullopt);

    // Suspend saves the VM and ends the helper; the row is read from the bundle again.
    qint64 pid = library.helperPID();
    library.session()->suspendIfNeeded();
    ASSERT_TRUE(library.waitForStatus("Suspended")) << library.statuses.join(" | ").toStdString();
    EXPECT_TRUE(library.statuses.contains("Suspending\u2026"));
    EXPECT_TRUE(waitUntilEnded(pid));
    EXPECT_FALSE(library.session()) << "a stopped session leaves the registry";

    // A start resumes it; Shut Down asks the guest, and the row keeps "Running" until it has.
    library.start();
    ASSERT_TRUE(library.waitForStatus("Running"));
    pid = library.helperPID();
    library.session()->requestShutDown();
    ASSERT_TRUE(library.waitForStatus("Stopped")) << library.statuses.join(" | ").toStdString();
    EXPECT_TRUE(waitUntilEnded(pid));

    // A helper killed outright posts nothing: its pidfd tells, and the next start works.
    library.start();
    ASSERT_TRUE(library.waitForStatus("Running"));
    pid = library.helperPID();
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(library.waitForStatus("Stopped")) << library.statuses.join(" | ").toStdString();
    EXPECT_FALSE(library.session());
    library.start();
    ASSERT_TRUE(library.waitForStatus("Running")) << library.statuses.join(" | ").toStdString();

    pid = library.helperPID();
    library.session()->terminate();
    EXPECT_EQ(library.session()->statusText(), "Terminating\u2026");
    ASSERT_TRUE(library.waitForStatus("Stopped")) << library.statuses.join(" | ").toStdString();
    EXPECT_TRUE(library.statuses.contains("Stopping\u2026"));
    EXPECT_TRUE(waitUntilEnded(pid));
}

TEST(App2VMRunSessionProcess, ARestartedLibraryReconnectsToItsHelperAndLeavesTheTerminalToolsVMAlone) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    SandboxEnvironment environment(sandbox);
    const auto dev = sandbox.makeInstalledVM("Dev");
    testing::ShellFixture fixture;
    qint64 pid = 0;
    {
        Library first(fixture, sandbox);
        first.store.addBundles({text(dev)});
        testing::waitForReads(first.store);
        first.start();
        ASSERT_TRUE(first.waitForStatus("Running"));
        pid = first.helperPID();
    }  // the application quits; its helper keeps the VM

    Library second(fixture, sandbox);
    ASSERT_TRUE(second.waitForStatus("Running")) << second.row().status.toStdString();
    ASSERT_TRUE(second.session());
    EXPECT_EQ(second.helperPID(), pid);
    second.session()->requestShutDown();
    ASSERT_TRUE(second.waitForStatus("Stopped")) << second.statuses.join(" | ").toStdString();
    EXPECT_TRUE(waitUntilEnded(pid));

    // A VM that the terminal tool runs shows its process; no session takes it over or sends it
    // anything.
    QProcess quenby;
    quenby.setProcessEnvironment(sandbox.environment());
    quenby.start(QString::fromStdString(helper::testing::buildProgram("quenby").string()),
                 {"start", "Dev", "--headless"});
    ASSERT_TRUE(quenby.waitForStarted());
    const auto lockHolder = [&] {
        const auto owner = kit::readVMLockOwner(dev / "quenby.pid");
        return owner && owner->pid() == quenby.processId();
    };
    const bool locked = pelko::testing::runMainLoopUntil(lockHolder, processWait);
    if (locked) {
        Library third(fixture, sandbox);
        EXPECT_EQ(third.row().status,
                  QStringLiteral("Running (managed by app, PID %1)").arg(quenby.processId()));
        EXPECT_TRUE(!third.session() || !third.session()->helperProcess());
        if (auto* session = third.session()) {
            session->terminate();
            session->requestShutDown();
        }
        EXPECT_FALSE(quenby.waitForFinished(500)) << "the terminal tool's VM was stopped";
    }
    quenby.terminate();
    EXPECT_TRUE(quenby.waitForFinished(int(std::chrono::milliseconds(processWait).count())));
    ASSERT_TRUE(locked) << quenby.readAll().toStdString();
}

// A start refused by the framework (the terminal tool runs the VM) is shown in the row, and the
// helper it launched ends with it, though nobody answers that helper's own "VM Error" alert.
TEST(App2VMRunSessionProcess, AFailedStartEndsTheHelperItLaunched) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    SandboxEnvironment environment(sandbox, {QStringLiteral("Nobody answers")});
    const auto dev = sandbox.makeInstalledVM("Dev");
    testing::ShellFixture fixture;

    QProcess quenby;
    quenby.setProcessEnvironment(sandbox.environment());
    quenby.start(QString::fromStdString(helper::testing::buildProgram("quenby").string()),
                 {"start", "Dev", "--headless"});
    ASSERT_TRUE(quenby.waitForStarted());
    const bool locked = pelko::testing::runMainLoopUntil(
        [&] {
            const auto owner = kit::readVMLockOwner(dev / "quenby.pid");
            return owner && owner->pid() == quenby.processId();
        },
        processWait);
    ASSERT_TRUE(locked) << quenby.readAll().toStdString();

    Library library(fixture, sandbox);
    library.store.addBundles({text(dev)});
    testing::waitForReads(library.store);
    // Started as the library starts a VM whose row it shows, whatever that row says.
    library.start();
    qint64 pid = 0;
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] {
            if (library.session() && library.session()->helperProcess())
                pid = library.helperPID();
            return library.row().status == "Error";
        },
        processWait))
        << library.statuses.join(" | ").toStdString();
    ASSERT_TRUE(library.store.lastStartError());
    EXPECT_TRUE(library.store.lastStartError()->contains("already running"))
        << library.store.lastStartError()->toStdString();
    const auto helperCopy = dev / "Helper/Dev.app/Contents/MacOS/PelkoVMHelper";
    EXPECT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return processesRunning(helperCopy).empty(); }, processWait))
        << "the failed helper still runs";
    if (pid != 0) {
        EXPECT_TRUE(waitUntilEnded(pid));
    }
    EXPECT_FALSE(quenby.waitForFinished(0)) << "the terminal tool's VM was left alone";

    quenby.terminate();
    EXPECT_TRUE(quenby.waitForFinished(int(std::chrono::milliseconds(processWait).count())));
}

// A bundle that arrived with its disk linked to a file elsewhere: the library refuses the start
// with the framework's sentence before it copies the helper in or launches it.
TEST(App2VMRunSessionProcess, ADiskThatIsALinkIsRefusedBeforeAnythingIsWritten) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    SandboxEnvironment environment(sandbox);
    const auto dev = sandbox.makeInstalledVM("Dev");
    const auto elsewhere = sandbox.root() / "elsewhere.img";
    std::filesystem::rename(dev / "disk.img", elsewhere);
    std::filesystem::create_symlink(elsewhere, dev / "disk.img");
    const auto written = std::filesystem::last_write_time(elsewhere);
    testing::ShellFixture fixture;

    Library library(fixture, sandbox);
    library.store.addBundles({text(dev)});
    testing::waitForReads(library.store);
    library.start();

    ASSERT_TRUE(library.waitForStatus("Error")) << library.statuses.join(" | ").toStdString();
    EXPECT_EQ(
        library.store.lastStartError(),
        text(dev / "disk.img").prepend("The VM's disk ").append(" is not a regular file inside its bundle."));
    EXPECT_FALSE(std::filesystem::exists(dev / "Helper"));
    EXPECT_FALSE(std::filesystem::exists(dev / "quenby.pid"));
    EXPECT_EQ(std::filesystem::last_write_time(elsewhere), written);
}

}  // namespace
}  // namespace pelko::app
