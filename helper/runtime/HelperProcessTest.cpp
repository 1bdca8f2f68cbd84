// The real helper driven as the main application drives it: launched with "--vm-bundle",
// followed and commanded over the test's session bus, against the simulated machine.
#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/runtime/RuntimeTestSupport.h"
#include "kit/bundle/MainBundle.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMHelperBundleManager.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/testing/ByteArguments.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/DiskImageLock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::HelperProcess;
using helper::testing::HelperSandbox;
using helper::testing::postCommand;
using helper::testing::readText;
using helper::testing::StateRecorder;
using helper::testing::writeText;

// The path goes through QString, which holds text and not bytes: a bundle name that isn't UTF-8
// would come out changed. The tests with such names start the helper through a shell instead, and
// a test that wants another form of the path, such as a trailing slash, builds its arguments
// itself.
QStringList bundleArguments(const fs::path& bundle) {
    return {"--vm-bundle", QString::fromStdString(bundle.string())};
}

kit::VMStoredConfig configOf(const fs::path& bundle) {
    return kit::VMConfigStore(kit::VMFileLayout(bundle)).load();
}

// The text of a helper's lock, for process 4711 "embedded:4711" and a line feed. Tests compare the
// helper's own lock with it and also plant it under the test's process ID to stand for another
// holder.
std::string lockLine(qint64 pid) {
    return "embedded:" + std::to_string(pid) + "\n";
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own sandbox. A
// fatal failure in SetUp keeps the test's body from running, so a missing bus shows as that one
// failure instead of a row of timeouts.
class HelperProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session bus is the test's own (the tests run under dbus-run-session).
        ASSERT_NO_THROW(platform::DistributedNotificationCenter::defaultCenter());
    }

    HelperSandbox m_sandbox;
};

TEST_F(HelperProcessTest, AFreshStartRunsAndQuittingSuspendsIntoTheBundle) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    // The recorder is made before the helper is launched, here and in the other tests that use
    // one: a bus signal goes to those listening when it is sent, so a late recorder could miss
    // "starting".
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));

    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "running"}));
    for (const auto& userInfo : states.notifications()) {
        EXPECT_EQ(userInfo.value("bundlePath").toString().toStdString(), bundle.string());
        EXPECT_EQ(userInfo.value("pid").toLongLong(), helper.pid());
        EXPECT_FALSE(userInfo.contains("error"));
    }
    EXPECT_EQ(readText(bundle / "quenby.pid"), lockLine(helper.pid()));
    EXPECT_TRUE(configOf(bundle).macAddress.has_value());

    // A logout or `quenby stop` sends SIGTERM: the normal quit road, which suspends.
    helper.sendSignal(SIGTERM);
    // Once the process has ended it writes nothing more, so the save file, the record and the lock
    // can be checked without waiting. The save file and the mark in the record are both checked,
    // since a suspend has to leave both.
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "stopped"}));
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave"));
    EXPECT_TRUE(configOf(bundle).isSuspended);
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_TRUE(
        helper.output().contains("[VMConfigurationBuilder] Network mode: nat\n"
                                 "[VMConfigurationBuilder] Using NAT networking\n"))
        << "the machine's network lines reach the console";
}

TEST_F(HelperProcessTest, HelpPrintsTheUsageAndStartsNothing) {
    // No bundle is given here. The usage has to be the very first output, ahead of even the
    // build's line, and the status is 0, where the usage errors below print a usage too but end
    // with 2.
    HelperProcess helper(m_sandbox, {QStringLiteral("--help")});
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_TRUE(helper.output().startsWith(QStringLiteral("Usage: PelkoVMHelper")))
        << helper.output().toStdString();
}

// One command line that has to be refused. The path of the bundle isn't known when the rows are
// made, so "BUNDLE" in an argument stands for it and the test fills it in.
struct UsageErrorRow {
    const char* name;
    QStringList arguments;
    const char* says;
};

void PrintTo(const UsageErrorRow& row, std::ostream* out) {
    *out << row.name;
}

class HelperUsageErrorTest : public HelperProcessTest, public ::testing::WithParamInterface<UsageErrorRow> {};

// A command line the helper cannot follow is a usage error: nothing starts, not even the bundle
// two folders above the program.
TEST_P(HelperUsageErrorTest, ExitsWithTheUsageAndStartsNothing) {
    const auto& row = GetParam();
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    QStringList arguments = row.arguments;
    arguments.replaceInStrings("BUNDLE", QString::fromStdString(bundle.string()));
    HelperProcess helper(m_sandbox, arguments);
    EXPECT_EQ(helper.waitForExit(), 2);
    const QString output = helper.output();
    EXPECT_TRUE(output.contains(QLatin1String(row.says))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Usage: PelkoVMHelper"))) << output.toStdString();
    // Status 2 alone would not show that nothing was begun. The start's log line, which an
    // accepted command line does print, and the lock both have to be missing, even in the rows
    // that give a right "--vm-bundle".
    EXPECT_FALSE(output.contains(QStringLiteral("Starting VM"))) << output.toStdString();
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

// A right "--vm-bundle" beside the mistake doesn't rescue the command line in three of the four
// rows. The lambda makes the last part of each test's name, which GoogleTest limits to letters,
// digits and underscores, so the row names have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, HelperUsageErrorTest,
    ::testing::Values(
        UsageErrorRow{"MisspeltOption", {"--vm-bundel", "BUNDLE"}, "Unknown option 'vm-bundel'"},
        UsageErrorRow{
            "UnknownBeforeAKnownOne", {"--verbose", "--vm-bundle", "BUNDLE"}, "Unknown option 'verbose'"},
        UsageErrorRow{"StrayArgument", {"--vm-bundle", "BUNDLE", "extra"}, "Unexpected argument 'extra'"},
        UsageErrorRow{"ValueForASwitch",
                      {"--recovery=yes", "--vm-bundle", "BUNDLE"},
                      "Unexpected value after '--recovery'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperProcessTest, TheNextStartRestoresTheSavedStateAndDeletesIt) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    {
        // The inner block ends the first helper and its recorder before the second pair is made,
        // so the second state list begins with the second start.
        StateRecorder states(bundle.string());
        HelperProcess helper(m_sandbox, bundleArguments(bundle));
        ASSERT_TRUE(states.waitForState("running"));
        postCommand("suspend", bundle.string());
        ASSERT_EQ(helper.waitForExit(), 0);
        // Fatal, because without a save file the second start would be an ordinary boot, and its
        // checks below could pass without any restore.
        ASSERT_TRUE(fs::exists(bundle / "suspend.vzvmsave"));
    }
    StateRecorder states(bundle.string());
    // A trailing slash and "--recovery" change nothing: the path is standardized, a restore
    // never boots into recovery.
    HelperProcess helper(m_sandbox,
                         {"--recovery", "--vm-bundle", QString::fromStdString(bundle.string()) + "/"});
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    // The saved state is used up by the time "running" is posted. It matches the disk as it was
    // when the guest was suspended; once the guest runs on and writes, restoring it again would
    // set old memory against a newer disk.
    EXPECT_FALSE(fs::exists(bundle / "suspend.vzvmsave"));
    EXPECT_FALSE(configOf(bundle).isSuspended);

    postCommand("terminate", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "stopping", "stopped"}));
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

// What one command does to a running VM. statesAfterRunning is appended to "starting" and
// "running"; leavesSaveFile is checked twice, against the save file and against the record's
// suspended mark.
struct CommandRow {
    const char* name;
    QString command;
    QStringList statesAfterRunning;
    bool leavesSaveFile;
};

class HelperCommandTest : public HelperProcessTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(HelperCommandTest, ObeysCommandsForItsOwnHashOnly) {
    const auto& row = GetParam();
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    ASSERT_TRUE(states.waitForState("running"));

    // Commands for other bundles (an unstandardized form of this one among them) arrive first
    // and must change nothing.
    for (const auto& other : {bundle.string() + "/", (bundle.parent_path() / "Other.PelkoVM").string()})
        for (const char* command : {"stop", "suspend", "terminate"})
            postCommand(command, other);
    // Six stray commands go out before the real one, and the rows together show up an obeyed one:
    // a stray "stop" would look right in the stop row, but in the suspend row it would cost
    // "suspending" and the save file.
    postCommand(row.command, bundle.string());

    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "running"} + row.statesAfterRunning));
    EXPECT_EQ(fs::exists(bundle / "suspend.vzvmsave"), row.leavesSaveFile);
    EXPECT_EQ(configOf(bundle).isSuspended, row.leavesSaveFile);
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

// "stop" goes from "running" straight to "stopped" when no alert holds up the end, whereas
// "terminate" passes through "stopping". Of the three, suspending alone leaves a save file.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelperCommandTest,
    ::testing::Values(CommandRow{"StopShutsTheGuestDown", "stop", {"stopped"}, false},
                      CommandRow{"SuspendSavesAndQuits", "suspend", {"suspending", "stopped"}, true},
                      CommandRow{"TerminateStopsHard", "terminate", {"stopping", "stopped"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperProcessTest, ALiveLockRefusesTheStartAndStays) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    // The lock names the test's own process: it is surely alive as long as the test runs, and it
    // isn't the helper.
    const auto lock = "embedded:" + std::to_string(::getpid()) + "\n";
    writeText(bundle / "quenby.pid", lock);
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));

    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    const QString sentence = QStringLiteral("VM 'Work' is already running (PID %1).").arg(::getpid());
    EXPECT_EQ(states.states(), (QStringList{"starting", "failed"}));
    // Fatal, since the next line indexes the second notification. "starting" is posted before the
    // lock refuses the start, so the refusal comes as a second notification that carries the
    // sentence.
    ASSERT_EQ(states.notifications().size(), 2u);
    EXPECT_EQ(states.notifications()[1].value("error").toString(), sentence);
    // The other holder's lock has to stay byte for byte. A refused helper that removed it on its
    // way out would let the next start use a VM that is still in use.
    EXPECT_EQ(readText(bundle / "quenby.pid"), lock);

    const auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].value("title").toString(), "VM Error");
    EXPECT_EQ(alerts[0].value("informativeText").toString(), sentence);
}

struct LaunchLinesRow {
    const char* name;
    bool picture;
    // Another process holds the VM: the start is refused.
    bool refused;
    // "ICON" stands for the path of the bundle's "icon.png".
    const char* iconLine;
};

void PrintTo(const LaunchLinesRow& row, std::ostream* out) {
    *out << row.name;
}

class HelperLaunchLinesTest : public HelperProcessTest,
                              public ::testing::WithParamInterface<LaunchLinesRow> {};

// The build's line first, then the VM's start, then the bundle's picture, which is loaded at launch
// whatever becomes of the start.
TEST_P(HelperLaunchLinesTest, TheBuildThenTheStartThenThePicture) {
    const auto& row = GetParam();
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    const QString icon = QString::fromStdString((bundle / "icon.png").string());
    if (row.picture) {
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(Qt::darkCyan);
        ASSERT_TRUE(picture.save(icon, "PNG"));
    }
    if (row.refused)
        writeText(bundle / "quenby.pid", lockLine(::getpid()));
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    // A refused start ends by itself. A running VM would go on, and the wait for the exit would
    // run out, so it is told to end.
    if (!row.refused) {
        ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
        postCommand("terminate", bundle.string());
    }
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();

    const QStringList lines = helper.output().split('\n');
    // Gives the number of the first line that begins with the text, or -1 when none does. The
    // comparisons below rest on the -1: with the build at 0, the start at 1 and the picture
    // missing, -1 > 1 fails, so a missing line is caught like a misplaced one.
    const auto indexOf = [&lines](const QString& start) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(start))
                return i;
        return qsizetype(-1);
    };
    const qsizetype build = indexOf("PelkoVMHelper: BUILD 2025-02-09A");
    const qsizetype start =
        indexOf("PelkoVMHelper: Starting VM 'Work' from " + QString::fromStdString(bundle.string()));
    const qsizetype picture = indexOf(QString::fromLatin1(row.iconLine).replace("ICON", icon));
    EXPECT_GE(build, 0) << helper.output().toStdString();
    EXPECT_GT(start, build) << helper.output().toStdString();
    EXPECT_GT(picture, start) << helper.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rows, HelperLaunchLinesTest,
                         ::testing::Values(LaunchLinesRow{"ARefusedStartWithAPicture", true, true,
                                                          "PelkoVMHelper: Loaded custom icon from ICON"},
                                           LaunchLinesRow{"AStartWithoutAPicture", false, false,
                                                          "PelkoVMHelper: No custom icon found"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperProcessTest, WithNobodyToAnswerAFailedStartWritesItsAlertAndEndsWithAFailure) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    const auto lock = lockLine(::getpid());
    writeText(bundle / "quenby.pid", lock);
    // No answers are given, and the environment is the sandbox's plain one instead of one from
    // helperEnvironment, which other tests use to pass answers. The alert then goes to the log as
    // one line.
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {},
                         helper::testing::buildProgram("PelkoVMHelper"), m_sandbox.environment());

    // The refusal in ALiveLockRefusesTheStartAndStays ends with 0, its alert having been recorded
    // and answered. Here nobody was there to see it, so status 1 carries the failure to whatever
    // launched the helper.
    EXPECT_EQ(helper.waitForExit(), 1) << helper.output().toStdString();
    const QString line =
        QStringLiteral(
            "PelkoVMHelper: Alert \"VM Error\": VM 'Work' is already running (PID %1). [OK], "
            "answered \"OK\" with no one to ask\n")
            .arg(::getpid());
    EXPECT_TRUE(helper.output().contains(line)) << helper.output().toStdString();
    EXPECT_TRUE(m_sandbox.alerts().empty());
    EXPECT_EQ(readText(bundle / "quenby.pid"), lock);
}

// A way to make the guest fail during the start. spoil runs after the install and before the
// launch; it gets the environment by reference, so what it inserts reaches the helper.
struct GuestFailureRow {
    const char* name;
    // Spoils the installed bundle, or the environment the helper runs in.
    std::function<void(const fs::path& bundle, QProcessEnvironment& environment)> spoil;
    // The sentence of the failure; "BUNDLE" stands for the bundle's path.
    QString says;
};

void PrintTo(const GuestFailureRow& row, std::ostream* out) {
    *out << row.name;
}

class HelperGuestFailureTest : public HelperProcessTest,
                               public ::testing::WithParamInterface<GuestFailureRow> {};

// The guest comes up while the window is made: its failure still reaches the person in the "VM
// Error" alert with the machine's sentence, and the helper leaves neither lock nor guest.
TEST_P(HelperGuestFailureTest, ShowsTheMachinesSentenceAndLeavesNothing) {
    const auto& row = GetParam();
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    auto environment = m_sandbox.helperEnvironment({"OK"});
    row.spoil(bundle, environment);
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {"OK"},
                         helper::testing::buildProgram("PelkoVMHelper"), environment);

    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    const QString sentence = QString(row.says).replace("BUNDLE", QString::fromStdString(bundle.string()));
    // "running" is absent: the guest's failure is noticed while the start is still under way. A
    // refused lock gives the same two states, so the sentence in the alert is what tells the two
    // failures apart.
    EXPECT_EQ(states.states(), (QStringList{"starting", "failed"}));
    const auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 1u) << helper.output().toStdString();
    EXPECT_EQ(alerts[0].value("title").toString(), "VM Error");
    EXPECT_EQ(alerts[0].value("informativeText").toString(), sentence);
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    // Looks for folders directly under "pelkovm" in the runtime folder. For a folder that doesn't
    // exist entryList is empty as well, so the check also holds when none was ever made.
    EXPECT_TRUE(QDir(QString::fromStdString((m_sandbox.runtimeFolder() / "pelkovm").string()))
                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                    .isEmpty())
        << "no guest folder is left";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HelperGuestFailureTest,
    ::testing::Values(
        GuestFailureRow{"DiskWithoutASystem",
                        [](const fs::path& bundle, QProcessEnvironment&) {
                            // Opening for both reading and writing keeps the file's contents,
                            // where writing alone would empty it. The eight bytes go over the
                            // beginning, and the disk keeps the rest of its contents.
                            std::fstream disk(bundle / "disk.img",
                                              std::ios::in | std::ios::out | std::ios::binary);
                            disk.write("NOSYSTEM", 8);
                        },
                        "The disk image 'BUNDLE/disk.img' holds no installed operating system; install one "
                        "before starting the virtual machine."},
        GuestFailureRow{"GuestThatEndsAtOnce",
                        [](const fs::path&, QProcessEnvironment& environment) {
                            // /bin/false ends at once with status 1, which is the number in the
                            // expected sentence.
                            environment.insert("PELKOVM_GUEST_PROGRAM", "/bin/false");
                        },
                        "The virtual machine failed to start: its guest ended (exit status 1)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperProcessTest, WithoutASessionBusTheVMRunsAndTheLogSaysWhy) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    auto environment = m_sandbox.helperEnvironment({"OK"});
    // Names a socket that doesn't exist, so the helper's connection fails. The change is made in
    // the helper's environment alone; the test process keeps its own bus.
    environment.insert("DBUS_SESSION_BUS_ADDRESS",
                       "unix:path=" + QString::fromStdString((m_sandbox.root() / "no-bus").string()));
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {"OK"},
                         helper::testing::buildProgram("PelkoVMHelper"), environment);
    // No state can be posted without a bus, so the test follows the log instead of a
    // StateRecorder. Waiting for the running line first also shows that the lost bus didn't stop
    // the VM.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return helper.output().contains("PelkoVMHelper: VM 'Work' is now running"); },
        std::chrono::seconds(60)))
        << helper.output().toStdString();
    EXPECT_TRUE(helper.output().contains(
        "PelkoVMHelper: Notifications are unavailable: The session bus is not available: "));

    // Without the main application's commands, SIGTERM still takes the quit road.
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave"));
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

TEST_F(HelperProcessTest, AStaleLockIsReplaced) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    // The planted lock is a bare number, without the "embedded:" that the helper writes. Its
    // process doesn't exist, so the helper takes the VM over and writes its own line.
    writeText(bundle / "quenby.pid", std::to_string(helper::testing::deadProcessID()) + "\n");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    EXPECT_EQ(readText(bundle / "quenby.pid"), lockLine(helper.pid()));
    postCommand("terminate", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0);
}

TEST_F(HelperProcessTest, AMissingSharedFolderAsksAndQuitExitsAtOnce) {
    const auto folder = m_sandbox.root() / "Shared";
    fs::create_directories(folder);
    // The folder is there while the VM is installed and removed afterwards, so the record names a
    // folder that is missing at the start.
    const auto bundle =
        m_sandbox.makeInstalledVM("Work", {"--shared-folder", QString::fromStdString(folder.string())});
    fs::remove(folder);
    const auto before = readText(bundle / "config.json");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {"Quit"});

    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    // Declining to boot is the person's choice and not a failure, so the list ends with "stopped"
    // and has no "failed". The record stays as it was and still names the missing folder.
    EXPECT_EQ(states.states(), (QStringList{"starting", "stopped"}));
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_EQ(readText(bundle / "config.json"), before);
    const auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].value("title").toString(), "Shared Folder Not Found");
    EXPECT_EQ(
        alerts[0].value("informativeText").toString(),
        QStringLiteral("The following shared folder path does not exist:\n\n%1\n\nBoot anyway? The missing "
                       "folder will be removed from the configuration.")
            .arg(QString::fromStdString(folder.string())));
    EXPECT_EQ(alerts[0].value("buttons").toVariant().toStringList().size(), 2);
}

// A logout or `quenby stop` while an alert of the start waits for an answer nobody gives: the
// alert is answered as its escape button would, and the helper ends on the road it then takes.
TEST_F(HelperProcessTest, ASignalWhileAnAlertOfTheStartWaitsEndsTheHelper) {
    struct Row {
        const char* name;
        const char* title;
        QStringList states;
    };
    const Row rows[] = {
        {"a shared folder is missing", "Shared Folder Not Found", {"starting", "stopped"}},
        {"the record is unreadable", "VM Error", {"starting", "failed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has a sandbox of its own, used in place of the fixture's: both VMs are named
        // "Work", and an alert left from the first row would satisfy the second row's wait at
        // once.
        const HelperSandbox sandbox;
        const auto folder = sandbox.root() / "Shared";
        fs::create_directories(folder);
        const auto bundle =
            sandbox.makeInstalledVM("Work", {"--shared-folder", QString::fromStdString(folder.string())});
        fs::remove(folder);
        // The title picks the row that gets the broken record. The shared folder is missing in
        // that row too, and "VM Error" shows that the record's failure comes before the question
        // about the folder.
        if (std::string_view(row.title) == "VM Error")
            writeText(bundle / "config.json", "{\"cpus\": ");
        const auto before = readText(bundle / "config.json");
        StateRecorder states(bundle.string());
        // The text matches no button, so the alert stays open until the signal comes.
        HelperProcess helper(sandbox, bundleArguments(bundle), {"(nobody answers)"});

        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !sandbox.alerts().empty(); }, 60s))
            << helper.output().toStdString();
        EXPECT_EQ(sandbox.alerts().front().value("title").toString(), row.title);
        helper.sendSignal(SIGTERM);
        EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
        // The escape answer leads to different ends: for the missing folder it is the quit, hence
        // "stopped"; the unreadable record has already failed the start, and closing its alert
        // leaves "failed" last.
        EXPECT_EQ(states.states(), row.states);
        EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
        EXPECT_EQ(readText(bundle / "config.json"), before);
    }
}

TEST_F(HelperProcessTest, BootAnywayRemovesTheMissingFoldersAndStarts) {
    const auto kept = m_sandbox.root() / "Kept";
    const auto goneA = m_sandbox.root() / "GoneA";
    const auto goneB = m_sandbox.root() / "GoneB";
    for (const auto& folder : {kept, goneA, goneB})
        fs::create_directories(folder);
    // The kept folder lies between the two missing ones and carries ":ro", so the checks below
    // show that an entry on either side is taken out and that the one left keeps its read-only
    // mark.
    const auto bundle =
        m_sandbox.makeInstalledVM("Work", {"--shared-folder", QString::fromStdString(goneA.string()),
                                           "--shared-folder", QString::fromStdString(kept.string()) + ":ro",
                                           "--shared-folder", QString::fromStdString(goneB.string())});
    fs::remove(goneA);
    fs::remove(goneB);
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {"Boot Anyway"});

    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    const auto folders = configOf(bundle).sharedFolders;
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].path, kept.string());
    EXPECT_TRUE(folders[0].readOnly);
    const auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].value("informativeText").toString(),
              QStringLiteral(
                  "The following shared folder paths do not exist:\n\n%1\n%2\n\nBoot anyway? The missing "
                  "folders will be removed from the configuration.")
                  .arg(QString::fromStdString(goneA.string()), QString::fromStdString(goneB.string())));
    postCommand("terminate", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0);
}

TEST_F(HelperProcessTest, AnUnreadableRecordFailsTheStartWithItsSentence) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    writeText(bundle / "config.json", "{\"cpus\": ");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "failed"}));
    ASSERT_EQ(states.notifications().size(), 2u);
    EXPECT_FALSE(states.notifications()[1].value("error").toString().isEmpty());
    // A record that couldn't be read isn't written back either: saving one made of defaults would
    // wipe out what may still be recovered from it.
    EXPECT_EQ(readText(bundle / "config.json"), "{\"cpus\": ");
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

TEST_F(HelperProcessTest, AHostWithoutVirtualizationFailsWithoutStarting) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    auto environment = m_sandbox.helperEnvironment({"OK"});
    environment.insert("PELKOVM_SIMULATE_UNSUPPORTED_HOST", "1");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {},
                         helper::testing::buildProgram("PelkoVMHelper"), environment);
    EXPECT_EQ(helper.waitForExit(), 0);
    // No "starting" comes first, unlike in the other failed starts: the host is found unsupported
    // before a start is announced. The sentence is therefore in the first notification, at index
    // 0.
    EXPECT_EQ(states.states(), QStringList{"failed"});
    ASSERT_EQ(states.notifications().size(), 1u);
    EXPECT_EQ(states.notifications()[0].value("error").toString(),
              "Virtualization is not supported on this computer.");
}

TEST_F(HelperProcessTest, TheCopyInsideTheBundleFindsItsBundleTwoLevelsUp) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    const kit::MainBundle application(helper::testing::buildProgram("../PelkoVM.app").lexically_normal());
    const auto source = kit::VMHelperBundleManager::findHelper(application);
    ASSERT_TRUE(source.has_value());
    const auto copy = kit::VMHelperBundleManager(application).copyHelperApp(bundle, *source);
    EXPECT_EQ(copy, bundle / "Helper/Work.app");

    StateRecorder states(bundle.string());
    // No arguments: the helper has to work out its bundle from where it lies. From Helper/Work.app
    // one step up is Helper and the second is the bundle, which the notification's path and the
    // lock confirm.
    HelperProcess helper(m_sandbox, {}, {"OK"}, copy / "Contents/MacOS/PelkoVMHelper");
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    EXPECT_EQ(states.notifications()[0].value("bundlePath").toString().toStdString(), bundle.string());
    EXPECT_EQ(readText(bundle / "quenby.pid"), lockLine(helper.pid()));
    postCommand("terminate", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0);
}

TEST_F(HelperProcessTest, AFailedStateSaveReturnsToRunning) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    ASSERT_TRUE(states.waitForState("running"));

    // A folder in the save file's place: it cannot be removed first nor written.
    fs::create_directories(bundle / "suspend.vzvmsave/occupied");
    postCommand("suspend", bundle.string());
    // The 2 asks for the second "running". The first one is in the list already and would end the
    // wait before the suspend had even begun.
    ASSERT_TRUE(states.waitForState("running", 2)) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "running"}));
    EXPECT_FALSE(configOf(bundle).isSuspended);

    fs::remove_all(bundle / "suspend.vzvmsave");
    postCommand("suspend", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_TRUE(configOf(bundle).isSuspended);
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave"));
}

TEST_F(HelperProcessTest, ASaveThatCannotBeMarkedSuspendedResumesTheVMAndSaysSo) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    ASSERT_TRUE(states.waitForState("running"));

    // The record cannot be read when the state has been saved.
    fs::rename(bundle / "config.json", bundle / "config.json.aside");
    // A folder of that name makes reading the record fail after the machine's state has been
    // written, which is a later point than in the test above, where the save itself fails.
    fs::create_directories(bundle / "config.json");
    postCommand("suspend", bundle.string());
    ASSERT_TRUE(states.waitForState("running", 2)) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "running"}));
    // The guest runs on from here, so a state file left behind would no longer match its disk. It
    // has to be gone although the save itself worked.
    EXPECT_FALSE(fs::exists(bundle / "suspend.vzvmsave"));
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_sandbox.alerts().empty(); }, 60s));
    EXPECT_EQ(m_sandbox.alerts()[0].value("title").toString(), "VM Error");

    fs::remove(bundle / "config.json");
    fs::rename(bundle / "config.json.aside", bundle / "config.json");
    postCommand("terminate", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_EQ(states.states().last(), "stopped");
}

// A suspend after which some of the guest's files are not on its disk logs where they are kept and
// shows it; they stay in the working copy.
TEST_F(HelperProcessTest, ASuspendSaysWhatTheGuestsDiskCouldNotStore) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();

    // Folders one inside the other, as deep as no path the disk keeps reaches.
    const fs::path workingCopy = bundle / ".disk.img.files";
    const std::string name(250, 'd');
    // Each level adds 251 characters, the name and its slash. The division rounds down and the 1
    // makes up for it: with a limit of 4096, say, 4096 / 251 is 16, so 17 levels make 4267, which
    // is past the limit.
    const int levels = int(platform::guestPathLimit / (name.size() + 1)) + 1;
    ASSERT_TRUE(pelko::testing::makeFolderChain(workingCopy, levels, name));
    postCommand("suspend", bundle.string());
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_EQ(states.states().last(), "stopped");
    EXPECT_TRUE(configOf(bundle).isSuspended);

    // The expected text is asked of the disk itself, so it needn't be spelled out here. An empty
    // result would mean that the disk had nothing to report, and the rest of the test would have
    // nothing to compare.
    const auto sentence = platform::guestDiskUnstoredSentence(bundle / "disk.img");
    ASSERT_TRUE(sentence) << "the disk stored a path past its bound";
    const QString said = QString::fromStdString(*sentence);
    EXPECT_TRUE(helper.output().contains("PelkoVMHelper: " + said)) << helper.output().toStdString();
    ASSERT_EQ(m_sandbox.alerts().size(), 1u);
    EXPECT_EQ(m_sandbox.alerts()[0].value("title").toString(), "Files Not Stored");
    EXPECT_EQ(m_sandbox.alerts()[0].value("informativeText").toString(), said);
    EXPECT_EQ(pelko::testing::folderChainLength(workingCopy, name), levels);
    pelko::testing::cutFolderChain(workingCopy, name);
}

// Until its "Files Not Stored" alert is answered the helper still holds the VM, whichever road
// led there (a suspend, or a Shut Down whose guest has stopped): the lock names it, it holds the
// disk, and the state it posted last is the one its title shows and quenby reads. `quenby stop`
// ends it then as it ends a running VM's helper, and says what the disk did not take.
struct LastAlertRow {
    const char* name;
    const char* command;    // posted to the running helper
    const char* state;      // the state while the alert waits
    const char* title;      // the window's title meanwhile
    bool diskLocked;        // the machine still has the disk (a suspended one does)
    bool suspended;         // the record's mark once the helper has ended
};

void PrintTo(const LastAlertRow& row, std::ostream* out) {
    *out << row.name;
}

class HelperLastAlertTest : public HelperProcessTest, public ::testing::WithParamInterface<LastAlertRow> {};

TEST_P(HelperLastAlertTest, AHelperWaitingOnItsLastAlertStillHoldsTheVMAndQuenbyStopEndsIt) {
    const LastAlertRow& row = GetParam();
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    StateRecorder states(bundle.string());
    // No alert has a "Later" button: each one waits.
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {"Later"});
    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    const fs::path workingCopy = bundle / ".disk.img.files";
    const std::string name(250, 'd');
    const int levels = int(platform::guestPathLimit / (name.size() + 1)) + 1;
    ASSERT_TRUE(pelko::testing::makeFolderChain(workingCopy, levels, name));

    postCommand(row.command, bundle.string());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_sandbox.alerts().empty(); }, 60s))
        << helper.output().toStdString();
    EXPECT_EQ(m_sandbox.alerts()[0].value("title").toString(), "Files Not Stored");
    EXPECT_EQ(m_sandbox.alerts()[0].value("windowTitle").toString(), row.title);
    ASSERT_TRUE(states.waitForState(row.state));
    EXPECT_EQ(states.states().last(), row.state);
    EXPECT_EQ(readText(bundle / "quenby.pid"), lockLine(helper.pid()));
    if (row.diskLocked) {
        // Constructing the lock is the attempt to take the disk, and it throws while the suspended
        // machine holds it.
        EXPECT_ANY_THROW(platform::DiskImageLock(bundle / "disk.img")) << "the disk is free to another machine";
    }

    // Runs the quenby program in the sandbox's environment, so that "Work" means this VM, and
    // gives its exit code, standard output and standard error. The wait of 360000 ms is longer
    // than the 300 given to "stop" below, so quenby's own timeout would come first.
    const auto quenby = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(m_sandbox.environment());
        process.start(QString::fromStdString(helper::testing::buildProgram("quenby").string()), arguments);
        EXPECT_TRUE(process.waitForFinished(360000));
        return std::make_tuple(process.exitCode(), process.readAllStandardOutput().toStdString(),
                               process.readAllStandardError().toStdString());
    };
    const std::string held = std::string(row.state) + " (managed by app, PID " + std::to_string(helper.pid()) + ")";
    const auto [statusCode, status, statusError] = quenby({"status", "Work"});
    EXPECT_EQ(statusCode, 0) << statusError;
    EXPECT_NE(status.find("State: " + held + "\n"), std::string::npos) << status;

    // The signal ends the wait on the alert, and the helper goes on to its normal end. quenby
    // still returns 1, and its standard error is exactly the unstored sentence: the VM has ended,
    // but not all of its files are on the disk.
    const auto [stopCode, stopped, stopError] = quenby({"stop", "Work", "--timeout", "300"});
    const auto sentence = platform::guestDiskUnstoredSentence(bundle / "disk.img");
    ASSERT_TRUE(sentence);
    EXPECT_EQ(stopCode, 1);
    EXPECT_EQ(stopped, "Sending SIGTERM to VM 'Work' (PID " + std::to_string(helper.pid()) +
                           ") for graceful shutdown.\nVM process exited.\n");
    EXPECT_EQ(stopError, *sentence + "\n");
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    // waitForFinished runs no event loop, so the last state may still be on its way to the
    // recorder when quenby has returned; hence a wait and not a look at the list.
    ASSERT_TRUE(states.waitForState("stopped"));
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_FALSE(fs::exists(bundle / ".holder-state"));
    EXPECT_EQ(configOf(bundle).isSuspended, row.suspended);
    EXPECT_NO_THROW(platform::DiskImageLock(bundle / "disk.img"));
    EXPECT_EQ(pelko::testing::folderChainLength(workingCopy, name), levels);
    pelko::testing::cutFolderChain(workingCopy, name);
}

// A suspended machine keeps its disk until the helper ends, whereas after a Shut Down the guest
// has already stopped. The posted state stays "stopping" there while the alert waits, and
// "stopped" follows once the helper is told to end.
INSTANTIATE_TEST_SUITE_P(
    Roads, HelperLastAlertTest,
    ::testing::Values(LastAlertRow{"Suspend", "suspend", "suspending", "Work - Suspending...", true, true},
                      LastAlertRow{"ShutDown", "stop", "stopping", "Work - Stopping...", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The guest's runtime folder, where its control socket is.
std::optional<fs::path> guestRuntimeFolder(const fs::path& runtimeRoot) {
    // Qt lists sockets under QDir::System; without that filter the iterator would pass over
    // "control.sock". The first one found is taken, which is enough while one guest runs, and an
    // empty result is what a later test uses to show that no guest is left.
    QDirIterator sockets(QString::fromStdString(runtimeRoot.string()), {"control.sock"}, QDir::System,
                         QDirIterator::Subdirectories);
    if (!sockets.hasNext())
        return std::nullopt;
    return fs::path(sockets.next().toStdString()).parent_path();
}

TEST_F(HelperProcessTest, AGuestThatDiesFailsTheHelper) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));
    ASSERT_TRUE(states.waitForState("running"));
    const auto runtime = guestRuntimeFolder(m_sandbox.runtimeFolder());
    ASSERT_TRUE(runtime.has_value());

    // The guest program doubles as its own control tool: "ctl" with the runtime folder and "crash"
    // makes the running guest die without the helper's doing.
    QProcess ctl;
    ctl.setProcessEnvironment(m_sandbox.environment());
    ctl.start(QString::fromStdString(helper::testing::buildProgram("pelkovm-guest").string()),
              {"ctl", QString::fromStdString(runtime->string()), "crash"});
    ctl.waitForFinished();

    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    // "failed" twice: at once without a message, then with it from the alert's road.
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "failed", "failed"}));
    ASSERT_EQ(states.notifications().size(), 4u);
    EXPECT_FALSE(states.notifications()[2].contains("error"));
    EXPECT_FALSE(states.notifications()[3].value("error").toString().isEmpty());
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

// One request on the helper's automation socket; the whole reply.
std::string automationExchange(const fs::path& socket, const std::string& request) {
    QLocalSocket client;
    client.connectToServer(QString::fromStdString(socket.string()));
    // A failure comes back as text in brackets, which can't begin with an HTTP status line, so the
    // caller's check fails and prints the reason.
    if (!client.waitForConnected(30000))
        return "(no connection: " + client.errorString().toStdString() + ")";
    client.write(QByteArray::fromStdString(request));
    client.waitForBytesWritten(30000);
    QByteArray reply;
    // The reply ends when the helper closes the connection, or after 30 seconds without data; no
    // length is read from the headers.
    while (client.state() == QLocalSocket::ConnectedState && client.waitForReadyRead(30000))
        reply += client.readAll();
    // Data that came together with the close can still be in the socket's buffer: the loop ends on
    // the state without having read it.
    reply += client.readAll();
    return reply.toStdString();
}

TEST_F(HelperProcessTest, AFIFOInTheIconsPlaceNeitherHoldsTheStartNorTheQuit) {
    const auto bundle = m_sandbox.makeInstalledVM("Icon VM");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. A helper that simply opened its icon would hang, before the VM ran or later at
    // the quit.
    ASSERT_EQ(::mkfifo((bundle / "icon.png").c_str(), 0600), 0);
    const fs::path socket = m_sandbox.root() / "home/.local/share/PelkoVM/api/Icon VM.PelkoVM.sock";
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle));

    ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
    EXPECT_TRUE(helper.output().contains("PelkoVMHelper: The custom icon is not used: Could not read '" +
                                         QString::fromStdString((bundle / "icon.png").string()) +
                                         "': it is not a regular file."))
        << helper.output().toStdString();
    // The socket isn't taken to be there already at "running", so the test waits for it. The reply
    // to /health then shows that the helper is still answering with the FIFO in place.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return fs::exists(socket); }));
    const std::string health = automationExchange(socket, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    EXPECT_TRUE(health.ends_with(R"({"status":"ok"})")) << health;

    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_TRUE(configOf(bundle).isSuspended);
    EXPECT_TRUE(fs::is_fifo(bundle / "icon.png"));
}

TEST_F(HelperProcessTest, ASignalWhileTheVMStartsIsAnsweredOnceItRuns) {
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    // A guest that is slow to come up keeps the helper in "starting" while the signal comes (its
    // warden starts at once).
    const fs::path slowGuest = m_sandbox.root() / "slow-guest.sh";
    const std::string realGuest = helper::testing::buildProgram("pelkovm-guest").string();
    // With "ward" as its first argument the script goes on at once, and otherwise it sleeps for 2
    // seconds. exec replaces the shell with the real guest, so the process ID stays the same and
    // no shell stands between the guest and its signals or exit status.
    std::ofstream(slowGuest) << "#!/bin/sh\n[ \"$1\" = ward ] || sleep 2\nexec '" << realGuest
                             << "' \"$@\"\n";
    fs::permissions(slowGuest, fs::perms::owner_all);
    auto environment = m_sandbox.helperEnvironment({"OK"});
    environment.insert("PELKOVM_GUEST_PROGRAM", QString::fromStdString(slowGuest.string()));
    StateRecorder states(bundle.string());
    HelperProcess helper(m_sandbox, bundleArguments(bundle), {"OK"},
                         helper::testing::buildProgram("PelkoVMHelper"), environment);

    ASSERT_TRUE(states.waitForState("starting")) << helper.output().toStdString();
    // Sent while the guest is held back. The start isn't broken off: "running" still comes, and
    // then the suspend the signal asked for.
    helper.sendSignal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "stopped"}));
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave"));
    EXPECT_TRUE(configOf(bundle).isSuspended);
}

TEST_F(HelperProcessTest, ASignalsQuitWhoseSaveFailsStopsTheVMAndEnds) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& bundle, const fs::path& guestRuntime)> breakSave;
    };
    const std::vector<Row> rows = {
        {"the save file's place taken by a folder",
         [](const fs::path& bundle, const fs::path&) {
             fs::create_directories(bundle / "suspend.vzvmsave/occupied");
         }},
        {"bundle and runtime folder removed",
         [](const fs::path& bundle, const fs::path& guestRuntime) {
             fs::remove_all(bundle);
             fs::remove_all(guestRuntime);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bundle = m_sandbox.makeInstalledVM(row.name);
        StateRecorder states(bundle.string());
        HelperProcess helper(m_sandbox, bundleArguments(bundle));
        ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
        const auto runtime = guestRuntimeFolder(m_sandbox.runtimeFolder());
        ASSERT_TRUE(runtime.has_value());
        row.breakSave(bundle, *runtime);

        helper.sendSignal(SIGTERM);
        // Status 1, since the guest's running state is lost. A failed save after a posted
        // "suspend" goes back to "running" instead; after a signal the helper has to end, so
        // "stopping" follows "suspending" and the VM is stopped hard.
        EXPECT_EQ(helper.waitForExit(), 1) << helper.output().toStdString();
        EXPECT_TRUE(
            helper.output().contains("PelkoVMHelper: The state of VM '" + QString::fromStdString(row.name) +
                                     "' could not be saved; the VM is stopped as a power-off would stop "
                                     "it, and the helper quits"))
            << helper.output().toStdString();
        EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "stopping", "stopped"}));
        EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
        EXPECT_FALSE(guestRuntimeFolder(m_sandbox.runtimeFolder()).has_value())
            << "The guest outlived its helper.";
    }
}

// A bundle from someone else may be named anything, in any encoding: it starts all the same, and
// every line that names it, through a start, a run and an end or through a start refused with a
// sentence that names the bundle's disk, shows the name escaped, so nothing in it retitles or
// clears the terminal and a byte that is not UTF-8 is shown as the byte it is.
struct HostileNameRow {
    const char* name;
    std::string bundleName;
    std::string shown;  // as the lines show it
    // How the run ends: "quit" (a termination signal, which suspends), a command the helper
    // obeys, or nothing, where another machine holds the disk and the start is refused.
    const char* ending;
};

class HelperHostileName : public HelperProcessTest, public ::testing::WithParamInterface<HostileNameRow> {};

TEST_P(HelperHostileName, IsPrintedEscapedAndStillNamesItsBundle) {
    const HostileNameRow& row = GetParam();
    const auto made = m_sandbox.makeInstalledVM("Work");
    // The VM is installed under a plain name and its folder renamed afterwards, so the odd bytes
    // meet the helper and not the install.
    const auto bundle = made.parent_path() / (row.bundleName + ".PelkoVM");
    fs::rename(made, bundle);
    const std::string ending = row.ending;
    // Empty in the rows that run. Otherwise the test holds it until the end of its scope, so the
    // disk stays taken for the whole of the refused start.
    std::optional<platform::DiskImageLock> anotherMachine;
    if (ending.empty())
        anotherMachine.emplace(bundle / "disk.img");
    StateRecorder states(bundle.string());
    // The shell puts the argument together from bytes. Passed as a QString, a byte that isn't
    // UTF-8 would be replaced, and the helper would be given the path of a bundle that doesn't
    // exist.
    HelperProcess helper(
        m_sandbox,
        pelko::testing::shellArgumentsKeepingBytes(helper::testing::buildProgram("PelkoVMHelper").string(),
                                                   {"--vm-bundle", bundle.string()}),
        {QStringLiteral("OK")}, "/bin/sh");
    if (ending.empty()) {
        EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
        EXPECT_EQ(states.states(), (QStringList{"starting", "failed"}));
    } else {
        ASSERT_TRUE(states.waitForState("running")) << helper.output().toStdString();
        if (ending == "quit")
            helper.sendSignal(SIGTERM);
        else
            postCommand(QString::fromStdString(ending), bundle.string());
        EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    }
    QString output = helper.output();

    // A quit suspends into the bundle, whatever its name, and the next start resumes from there.
    if (ending == "quit") {
        EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "stopped"}));
        ASSERT_TRUE(fs::exists(bundle / "suspend.vzvmsave")) << output.toStdString();
        StateRecorder resumed(bundle.string());
        HelperProcess again(
            m_sandbox,
            pelko::testing::shellArgumentsKeepingBytes(
                helper::testing::buildProgram("PelkoVMHelper").string(), {"--vm-bundle", bundle.string()}),
            {QStringLiteral("OK")}, "/bin/sh");
        ASSERT_TRUE(resumed.waitForState("running")) << again.output().toStdString();
        EXPECT_FALSE(fs::exists(bundle / "suspend.vzvmsave"));
        EXPECT_FALSE(configOf(bundle).isSuspended);
        postCommand("terminate", bundle.string());
        EXPECT_EQ(again.waitForExit(), 0) << again.output().toStdString();
        // The second run's lines are added, so the check for raw characters below covers the
        // restore and the terminate as well.
        output += again.output();
    }

    // A byte that is not UTF-8 reads as U+FFFD here, whether it came raw or replaced.
    for (const char16_t raw : {u'\x1b', u'\x07', u'\x9b', u'\x9d', u'\xfffd'})
        EXPECT_FALSE(output.contains(QChar(raw))) << "raw " << int(raw) << " in:\n" << output.toStdString();
    EXPECT_TRUE(output.contains(QString::fromStdString(row.shown))) << "the name is not shown at all:\n"
                                                                    << output.toStdString();
}

const std::string controls =
    "T\x1b]0;PWNED\x07\x1b[2J\xc2\x9b"
    "31m";
const std::string controlsShown = "T\\x1b]0;PWNED\\x07\\x1b[2J\\u009b31m";
const std::string notUTF8 =
    "T\x9b"
    "31m\x9d"
    "0;PWNED\x07\xff";
const std::string notUTF8Shown = "T\\x9b31m\\x9d0;PWNED\\x07\\xff";

INSTANTIATE_TEST_SUITE_P(
    Rows, HelperHostileName,
    ::testing::Values(HostileNameRow{"ControlCharacters", controls, controlsShown, "quit"},
                      HostileNameRow{"NotUTF8", notUTF8, notUTF8Shown, "quit"},
                      HostileNameRow{"ControlCharactersStartRefused", controls, controlsShown, ""},
                      HostileNameRow{"NotUTF8StartRefused", notUTF8, notUTF8Shown, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
