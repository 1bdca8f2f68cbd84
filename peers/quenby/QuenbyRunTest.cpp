// Runs build/bin/quenby as a user would, in a private home folder, against a VM made and
// installed by quenby itself: start and Ctrl-C, stop from another process, status along the way,
// and resume from a state saved by an in-process session.
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/WindowlessVMSession.h"
#include "peers/quenby/QuenbyTestSupport.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/CaseName.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/RunningProcesses.h"
#include "platform/testing/TestVolume.h"
#include "platform/text/TerminalText.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <thread>

using namespace pelko::kit;
namespace fs = std::filesystem;
using pelko::testing::aProgramRunsWith;
using pelko::testing::builtProgram;
using pelko::testing::Outcome;
using pelko::testing::runToEnd;
using namespace std::chrono_literals;

namespace {

// One quenby process that keeps running while the test goes on.
class RunningQuenby {
public:
    // `asUser`: run in the child before quenby starts (to take another user's identity).
    RunningQuenby(const QProcessEnvironment& environment, const QStringList& arguments,
                  std::function<void()> asUser = {}) {
        m_process.setProcessEnvironment(environment);
        if (asUser)
            m_process.setChildProcessModifier(std::move(asUser));
        m_process.start(QUENBY_PATH, arguments);
        m_process.waitForStarted();
        m_pid = m_process.processId();
    }
    ~RunningQuenby() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    qint64 pid() const { return m_pid; }
    // Waits until standard output holds the line.
    bool printed(const std::string& line) {
        for (int round = 0; round < 600; ++round) {
            collect();
            if (m_out.find(line + "\n") != std::string::npos)
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return false;
    }
    // Reaps the process if it has ended, so that a liveness probe no longer finds it; whether it
    // has.
    bool poll() {
        if (m_process.state() != QProcess::NotRunning)
            m_process.waitForFinished(50);
        return m_process.state() == QProcess::NotRunning;
    }
    Outcome finish() {
        if (m_process.state() != QProcess::NotRunning) {
            EXPECT_TRUE(m_process.waitForFinished(60000));
        }
        collect();
        return {m_process.exitStatus() == QProcess::CrashExit ? -1 : m_process.exitCode(), m_out, m_err};
    }

private:
    void collect() {
        m_out += m_process.readAllStandardOutput().toStdString();
        m_err += m_process.readAllStandardError().toStdString();
    }

    QProcess m_process;
    qint64 m_pid = 0;
    std::string m_out, m_err;
};

class QuenbyRun : public ::testing::Test {
protected:
    // `home`: the template of the private home folder, in the system's temporary folder when none.
    explicit QuenbyRun(const QString& home = {})
        : m_home(home.isEmpty() ? QDir::tempPath() + "/quenby-run-XXXXXX" : home) {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("HOME", m_home.path());
        // The guests' files, and their private runtime folders, stay inside the test's home.
        m_environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
        m_environment.insert("XDG_RUNTIME_DIR", m_home.filePath("run"));
        QDir(m_home.path()).mkpath("run");
        ::chmod(m_home.filePath("run").toLocal8Bit().constData(), 0700);
        // The in-process session of the resume test finds the same guest files.
        ::setenv("XDG_DATA_HOME", m_home.filePath("data").toLocal8Bit().constData(), 1);
    }

    void SetUp() override {
        const QString image = m_home.filePath("Test.ipsw");
        QProcess maker;
        maker.start(builtProgram("pelkovm-restore-image"),
                    {image, "--min-cpus", "1", "--min-memory", "1G", "--payload", "256K"});
        ASSERT_TRUE(maker.waitForFinished(60000));
        ASSERT_EQ(maker.exitCode(), 0);
        ASSERT_EQ(run({"create", "Demo", "--restore-image", image, "--cpus", "1", "--memory", "1G", "--disk",
                       "20G"})
                      .exitCode,
                  0);
        const auto installed = run({"install", "Demo"});
        ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }

    Outcome run(const QStringList& arguments) { return runToEnd(QUENBY_PATH, arguments, m_environment); }
    std::unique_ptr<RunningQuenby> launch(const QStringList& arguments) {
        return std::make_unique<RunningQuenby>(m_environment, arguments);
    }
    // The third line of the status report.
    std::string stateLine() {
        std::istringstream report(run({"status", "Demo"}).out);
        std::string line;
        for (int index = 0; index < 3; ++index)
            std::getline(report, line);
        return line;
    }
    // The runtime folder of the one guest that runs.
    QString guestRuntimeFolder() const {
        const QStringList folders =
            QDir(m_home.filePath("run/pelkovm")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& folder : folders)
            if (QFileInfo::exists(m_home.filePath("run/pelkovm/" + folder + "/control.sock")))
                return m_home.filePath("run/pelkovm/" + folder);
        return {};
    }
    int guestCtl(const QStringList& action) {
        QProcess ctl;
        ctl.start(builtProgram("pelkovm-guest"), QStringList{"ctl", guestRuntimeFolder()} + action);
        EXPECT_TRUE(ctl.waitForFinished(30000));
        return ctl.exitCode();
    }
    fs::path bundle() const { return fs::path(m_home.path().toStdString()) / "VMs/Demo.PelkoVM"; }
    fs::path workingCopy() const { return bundle() / ".disk.img.files"; }

    // The VM runs, its guest writes (`write`, into the working copy), and the machine is killed right
    // after: the guest hangs first, which writes nothing more to its disk, so what it wrote lives
    // only in the working copy.
    void crashRightAfterWriting(const std::function<void(const fs::path& workingCopy)>& write) {
        const auto quenby = launch({"start", "Demo", "--headless"});
        ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
        ASSERT_EQ(guestCtl({"hang"}), 0);
        write(workingCopy());
        ::kill(pid_t(quenby->pid()), SIGKILL);
        EXPECT_EQ(quenby->finish().exitCode, -1);
    }

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

const std::string builderLines =
    "[VMConfigurationBuilder] Network mode: nat\n[VMConfigurationBuilder] Using NAT networking\n";

TEST_F(QuenbyRun, StartRunsUntilCtrlCAndStatusFollows) {
    EXPECT_EQ(stateLine(), "State: stopped");
    const auto quenby = launch({"start", "Demo", "--headless"});
    ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    const std::string pid = std::to_string(quenby->pid());
    EXPECT_EQ(stateLine(), "State: running (managed by app, PID " + pid + ")");

    const auto second = run({"start", "Demo", "--headless"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "VM 'Demo' is already running inside PelkoVM.\n");

    ::kill(pid_t(quenby->pid()), SIGINT);
    const auto outcome = quenby->finish();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, builderLines +
                               "Starting VM 'Demo'...\n"
                               "VM 'Demo' is running. Press Ctrl-C to stop.\n"
                               "\nStopping VM 'Demo'...\n"
                               "VM 'Demo' stopped.\n");
    EXPECT_EQ(stateLine(), "State: stopped");
    EXPECT_FALSE(fs::exists(bundle() / "quenby.pid"));
}

// A working copy holding a folder of another user's, which the user who starts the VM may not
// clear, is set aside whole in the bundle; the start goes on and says where it is, in a sentence of
// its own. Run as the user nobody when the tests run as root (whom modes bind in nothing).
TEST_F(QuenbyRun, AStartThatSetsTheWorkingCopyAsideSaysWhereItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "A folder of another user's takes root to make.";
    const uid_t nobody = 65534;
    fs::create_directories(workingCopy() / "Users/ann");
    std::ofstream(workingCopy() / "Users/ann/notes.txt") << "the guest's words";
    std::ofstream(workingCopy() / "Users/ann/root-file") << "root's";
    // Everything the test's home holds is the user's, but for one file in the working copy.
    for (const auto& entry : fs::recursive_directory_iterator(m_home.path().toStdString()))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    ASSERT_EQ(::chown(m_home.path().toLocal8Bit().constData(), nobody, nobody), 0);
    ASSERT_EQ(::chown((workingCopy() / "Users/ann/root-file").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((workingCopy() / "Users/ann").c_str(), 0, 0), 0);
    ::chmod((workingCopy() / "Users/ann").c_str(), 0755);

    const auto quenby =
        std::make_unique<RunningQuenby>(m_environment, QStringList{"start", "Demo", "--headless"}, [] {
            const gid_t group = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(99);
        });
    ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    std::vector<fs::path> setAside;
    for (const auto& entry : fs::directory_iterator(bundle()))
        if (entry.path().filename().string().starts_with(".disk.img.files.set-aside-"))
            setAside.push_back(entry.path());
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_TRUE(fs::exists(setAside[0] / "Users/ann/notes.txt"));
    EXPECT_TRUE(fs::exists(setAside[0] / "Users/ann/root-file"));
    EXPECT_FALSE(fs::exists(workingCopy() / "Users/ann/root-file"));
    // It holds what the disk lacks, so it is set aside whole before any of it would be cleared.
    const std::string sentence = "The guest's working copy comes from another state than the disk's, and holds "
                                 "what the disk does not, so it is set aside as '" +
                                 setAside[0].string() +
                                 "' and a new one is made from the disk image; what the disk did not hold "
                                 "stays there.";
    EXPECT_TRUE(quenby->printed(sentence));

    ::kill(pid_t(quenby->pid()), SIGINT);
    const auto outcome = quenby->finish();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, builderLines +
                               "Starting VM 'Demo'...\n"
                               "VM 'Demo' is running. Press Ctrl-C to stop.\n" +
                               sentence +
                               "\n"
                               "\nStopping VM 'Demo'...\n"
                               "VM 'Demo' stopped.\n");

    // The next start sets nothing aside and says nothing of it.
    const auto again =
        std::make_unique<RunningQuenby>(m_environment, QStringList{"start", "Demo", "--headless"}, [] {
            const gid_t group = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(99);
        });
    ASSERT_TRUE(again->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    ::kill(pid_t(again->pid()), SIGINT);
    const auto second = again->finish();
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out.find("set aside"), std::string::npos) << second.out;
}

TEST_F(QuenbyRun, StopLetsTheVMShutDownGracefully) {
    const auto quenby = launch({"start", "Demo"});
    ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    const auto stop = launch({"stop", "Demo"});
    while (!stop->poll())
        quenby->poll();
    const auto stopped = stop->finish();
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_EQ(stopped.out, "Sending SIGTERM to VM 'Demo' (PID " + std::to_string(quenby->pid()) +
                               ") for graceful shutdown.\nVM process exited.\n");
    const auto outcome = quenby->finish();
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.out.ends_with("\nStopping VM 'Demo'...\nVM 'Demo' stopped.\n")) << outcome.out;
    EXPECT_EQ(run({"stop", "Demo"}).out, "VM 'Demo' does not appear to be running.\n");
}

// A stop right after a start that kept the guest's working copy waits for the start's look at each
// of its files (held up here by the guest's gate, as a million files hold it up): the one who
// stops the VM is told why, not only the console of the process that runs it.
TEST_F(QuenbyRun, AStopDuringTheStartsLookSaysWhyItWaits) {
    {
        const auto first = launch({"start", "Demo", "--headless"});
        ASSERT_TRUE(first->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
        ::kill(pid_t(first->pid()), SIGINT);
        ASSERT_EQ(first->finish().exitCode, 0);
    }
    const QString gate = m_home.filePath("look-gate");
    std::ofstream(gate.toStdString()).put('\n');
    QProcessEnvironment held = m_environment;
    held.insert("PELKOVM_GUEST_START_LOOK_GATE", gate);
    RunningQuenby quenby(held, {"start", "Demo", "--headless"});
    ASSERT_TRUE(quenby.printed("VM 'Demo' is running. Press Ctrl-C to stop."));

    const auto stop = launch({"stop", "Demo"});
    const std::string sentence =
        "The stop waits for the start's look at each of the guest's files, which stores on the disk what it "
        "lacks of them; over many files this takes a while.";
    const bool told = stop->printed(sentence);
    QFile::remove(gate);
    EXPECT_TRUE(told);
    const auto stopped = stop->finish();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Sending SIGTERM to VM 'Demo' (PID " + std::to_string(quenby.pid()) +
                               ") for graceful shutdown.\n" + sentence + "\nVM process exited.\n");
    EXPECT_EQ(quenby.finish().exitCode, 0);
}

// A stop while the start unpacks a disk of many entries ends the start at once rather than after
// it, and the next start brings every one of the guest's files.
TEST_F(QuenbyRun, AStopWhileTheStartUnpacksEndsItAndTheNextStartHasEveryFile) {
    constexpr int manyFolders = 30000;
    pelko::platform::testing::GuestDiskState state(2);
    state.folder("Users").file("Users/note.txt", "the guest's note").folder("many");
    char name[32];
    for (int i = 0; i < manyFolders; ++i) {
        std::snprintf(name, sizeof(name), "many/%06d", i);
        state.folder(name);
    }
    state.writeTo(bundle() / "disk.img");
    const fs::path many = bundle() / ".disk.img.files/many";

    const auto quenby = launch({"start", "Demo", "--headless"});
    // Under way: the first of the many folders is there.
    bool unpacking = false;
    for (int round = 0; round < 120000 && !unpacking; ++round) {
        std::error_code error;
        unpacking = fs::exists(many, error) && !fs::is_empty(many, error);
        if (!unpacking)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(unpacking) << "The start never began to unpack the disk.";
    ::kill(pid_t(quenby->pid()), SIGTERM);
    const auto outcome = quenby->finish();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, builderLines +
                               "Starting VM 'Demo'...\n"
                               "\nStopping VM 'Demo'...\n"
                               "VM 'Demo' stopped.\n");
    EXPECT_EQ(stateLine(), "State: stopped");
    EXPECT_FALSE(fs::exists(bundle() / "quenby.pid"));

    const auto again = launch({"start", "Demo", "--headless"});
    ASSERT_TRUE(again->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    const auto entries = std::distance(fs::directory_iterator(many), fs::directory_iterator());
    EXPECT_EQ(entries, manyFolders);
    std::ifstream note(bundle() / ".disk.img.files/Users/note.txt");
    std::ostringstream read;
    read << note.rdbuf();
    EXPECT_EQ(read.str(), "the guest's note");
    ::kill(pid_t(again->pid()), SIGINT);
    EXPECT_EQ(again->finish().exitCode, 0);
}

// Folders one inside the other, each named so, as deep as no path the guest's disk keeps reaches.
const std::string deepName(250, 'd');
constexpr int deepLevels = int(pelko::platform::guestPathLimit / 251) + 1;

// What the guest leaves past a bound of its disk, and how to tell it is still all there.
struct Unstored {
    const char* name;
    // Before the start: the disk as the row needs it.
    std::function<void(const fs::path& disk)> prepare;
    // While the VM runs: what the guest writes into its working copy.
    std::function<bool(const fs::path& workingCopy)> plant;
    std::function<bool(const fs::path& workingCopy)> whole;
    // Afterwards, so that the test's folder can be removed.
    std::function<void(const fs::path& workingCopy)> cleanUp;
};

// The guest's files region of an 8 MiB disk holds 4 MiB less two slots.
constexpr std::uintmax_t fullDiskFileBytes = 5 << 20;

const Unstored unstoredRows[] = {
    {"a path past the longest kept", [](const fs::path&) {},
     [](const fs::path& workingCopy) {
         return pelko::testing::makeFolderChain(workingCopy, deepLevels, deepName);
     },
     [](const fs::path& workingCopy) {
         return pelko::testing::folderChainLength(workingCopy, deepName) == deepLevels;
     },
     [](const fs::path& workingCopy) { pelko::testing::cutFolderChain(workingCopy, deepName); }},
    {"a file the full disk has no room for", [](const fs::path& disk) { fs::resize_file(disk, 8 << 20); },
     [](const fs::path& workingCopy) {
         std::ofstream(workingCopy / "big.bin", std::ios::binary) << std::string(fullDiskFileBytes, 'b');
         return fs::file_size(workingCopy / "big.bin") == fullDiskFileBytes;
     },
     [](const fs::path& workingCopy) {
         std::error_code error;
         return fs::file_size(workingCopy / "big.bin", error) == fullDiskFileBytes;
     },
     [](const fs::path&) {}},
};

class QuenbyRunUnstored : public QuenbyRun, public ::testing::WithParamInterface<Unstored> {};

INSTANTIATE_TEST_SUITE_P(Rows, QuenbyRunUnstored, ::testing::ValuesIn(unstoredRows), [](const auto& row) {
    return pelko::platform::testing::caseName(row.index, row.param.name);
});

// The stop says what the guest's disk did not store, and fails; the next start keeps it.
TEST_P(QuenbyRunUnstored, AStopSaysWhatTheGuestsDiskCouldNotStoreAndFails) {
    const Unstored& row = GetParam();
    row.prepare(bundle() / "disk.img");
    const auto quenby = launch({"start", "Demo"});
    ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    const fs::path workingCopy = bundle() / ".disk.img.files";
    ASSERT_TRUE(row.plant(workingCopy));
    const auto stop = launch({"stop", "Demo"});
    while (!stop->poll())
        quenby->poll();
    const auto stopped = stop->finish();
    const auto outcome = quenby->finish();

    const auto sentence = pelko::platform::guestDiskUnstoredSentence(bundle() / "disk.img");
    ASSERT_TRUE(sentence) << "the disk stored what it has no room for";
    EXPECT_NE(sentence->find(workingCopy.string()), std::string::npos) << *sentence;
    const std::string said = pelko::platform::terminalSafeText(*sentence) + "\n";
    // The stop's usual lines, then the sentence, and a status that says something is amiss: from
    // "quenby stop" and from the "quenby start" whose VM it stopped.
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_EQ(stopped.out, "Sending SIGTERM to VM 'Demo' (PID " + std::to_string(quenby->pid()) +
                               ") for graceful shutdown.\nVM process exited.\n");
    EXPECT_EQ(stopped.err, said);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.out.ends_with("\nStopping VM 'Demo'...\nVM 'Demo' stopped.\n")) << outcome.out;
    EXPECT_TRUE(outcome.err.ends_with(said)) << outcome.err;
    EXPECT_TRUE(row.whole(workingCopy)) << "what the disk could not take was lost at the stop";

    // The next start keeps it where it was.
    const auto again = launch({"start", "Demo", "--headless"});
    ASSERT_TRUE(again->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    EXPECT_TRUE(row.whole(workingCopy)) << "what the disk could not take was lost at the start";
    ::kill(pid_t(again->pid()), SIGINT);
    EXPECT_EQ(again->finish().exitCode, 1);
    row.cleanUp(workingCopy);
}

// Whether the disk's current state holds the guest's entry at `path`.
bool diskHolds(const fs::path& disk, const std::string& path) {
    return pelko::platform::GuestDiskStore(disk).currentIndex().contains(path);
}

const std::string revertedLine = "Reverted VM 'Demo' to snapshot 's1'.\n";

// A crash right after a write leaves the file in the working copy alone: a snapshot of the stopped
// VM takes it all the same, and a revert to that snapshot gives it back.
TEST_F(QuenbyRun, ASnapshotOfACrashedVMAndARevertToItHoldWhatTheGuestWroteLast) {
    crashRightAfterWriting(
        [](const fs::path& workingCopy) { std::ofstream(workingCopy / "last.txt") << "last"; });
    ASSERT_FALSE(diskHolds(bundle() / "disk.img", "last.txt")) << "the hung guest stored the file";

    const auto taken = run({"snapshot", "create", "Demo", "s1"});
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_TRUE(diskHolds(bundle() / "Snapshots/s1/disk.img", "last.txt"));

    const auto reverted = run({"snapshot", "revert", "Demo", "s1"});
    EXPECT_EQ(reverted.exitCode, 0) << reverted.err;
    EXPECT_EQ(reverted.out, revertedLine);
    EXPECT_TRUE(diskHolds(bundle() / "disk.img", "last.txt"));
}

// What no disk holds (a FIFO) is named in the stop's sentence: the snapshot is made and fails with
// it, and the revert names it before it drops it.
TEST_F(QuenbyRun, ASnapshotAndARevertSayWhatTheDiskCannotHold) {
    crashRightAfterWriting(
        [](const fs::path& workingCopy) { ASSERT_EQ(::mkfifo((workingCopy / "pipe").c_str(), 0600), 0); });

    const auto taken = run({"snapshot", "create", "Demo", "s1"});
    const auto sentence = pelko::platform::guestDiskUnstoredSentence(bundle() / "disk.img");
    ASSERT_TRUE(sentence) << "the disk stored a FIFO";
    EXPECT_NE(sentence->find("'pipe'"), std::string::npos) << *sentence;
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_EQ(taken.out, "Snapshot 's1' created for 'Demo' at " +
                             pelko::platform::terminalSafeText((bundle() / "Snapshots/s1").string()) +
                             ". (Coarse-grained copy of bundle files.)\n");
    // The commit in quenby's process may log each entry it leaves out before the sentence.
    EXPECT_TRUE(taken.err.ends_with(pelko::platform::terminalSafeText(*sentence) + "\n")) << taken.err;
    EXPECT_EQ(run({"snapshot", "list", "Demo"}).out, "s1\n");

    const auto reverted = run({"snapshot", "revert", "Demo", "s1"});
    EXPECT_EQ(reverted.exitCode, 0) << reverted.err;
    EXPECT_EQ(reverted.out,
              pelko::platform::terminalSafeText(
                  *sentence + " Reverting to snapshot 's1' drops them: the next start brings the guest's "
                              "files to the snapshot's.") +
                  "\n" + revertedLine);
}

// The VMs live on a volume that shares blocks between files, which a clone needs.
struct CopyOnWriteHome {
    pelko::testing::TestVolume volume{pelko::testing::TestVolume::copyOnWrite()};
    QString homeTemplate() const {
        return volume.isMounted() ? QString::fromStdString((volume.root() / "home-XXXXXX").string())
                                  : QString();
    }
};

class QuenbyRunOnCopyOnWriteVolume : private CopyOnWriteHome, public QuenbyRun {
protected:
    QuenbyRunOnCopyOnWriteVolume() : QuenbyRun(homeTemplate()) {}
    void SetUp() override {
        if (!volume.isMounted())
            GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
        QuenbyRun::SetUp();
    }
};

TEST_F(QuenbyRunOnCopyOnWriteVolume, ACloneOfACrashedVMHoldsWhatTheGuestWroteLastAndSaysWhatItLacks) {
    crashRightAfterWriting([](const fs::path& workingCopy) {
        std::ofstream(workingCopy / "last.txt") << "last";
        ASSERT_EQ(::mkfifo((workingCopy / "pipe").c_str(), 0600), 0);
    });

    const auto cloned = run({"clone", "Demo", "Copy"});
    const auto sentence = pelko::platform::guestDiskUnstoredSentence(bundle() / "disk.img");
    ASSERT_TRUE(sentence) << "the disk stored a FIFO";
    const fs::path copy = bundle().parent_path() / "Copy.PelkoVM";
    EXPECT_EQ(cloned.exitCode, 1);
    EXPECT_EQ(cloned.out,
              "Cloned VM 'Demo' to 'Copy' at " + pelko::platform::terminalSafeText(copy.string()) + ".\n");
    // The commit in quenby's process may log each entry it leaves out before the sentence.
    EXPECT_TRUE(cloned.err.ends_with(pelko::platform::terminalSafeText(*sentence) + "\n")) << cloned.err;
    EXPECT_TRUE(diskHolds(copy / "disk.img", "last.txt"));
}

TEST_F(QuenbyRun, StopEscalatesToSIGKILLWhenTheVMDoesNotEnd) {
    const auto quenby = launch({"start", "Demo", "--headless"});
    ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    const QString runtimeFolder = guestRuntimeFolder();
    ASSERT_NE(runtimeFolder, "");
    // The guest refuses the stop request, so SIGTERM's graceful stop never ends the process.
    ASSERT_EQ(guestCtl({"refuse-stop", "on"}), 0);
    const auto stop = launch({"stop", "Demo", "--timeout", "2"});
    while (!stop->poll())
        quenby->poll();
    const auto stopped = stop->finish();
    // A stop that had to kill the VM did not stop it as asked.
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_EQ(stopped.out,
              "Sending SIGTERM to VM 'Demo' (PID " + std::to_string(quenby->pid()) +
                  ") for graceful shutdown.\nGraceful shutdown timed out for 'Demo'. Sending SIGKILL.\n");
    EXPECT_EQ(stopped.err, "VM 'Demo' did not shut down gracefully and was killed.\n");
    const auto outcome = quenby->finish();
    EXPECT_EQ(outcome.exitCode, -1) << "not killed";
    EXPECT_TRUE(outcome.out.ends_with("\nStopping VM 'Demo'...\n")) << outcome.out;
    EXPECT_FALSE(fs::exists(bundle() / "quenby.pid"));
    EXPECT_EQ(stateLine(), "State: stopped");

    // The killed process's guest dies with it, and the next run finds the disk and the address
    // free; once it has ended, no guest's folder is left.
    bool guestEnded = false;
    for (int round = 0; round < 200 && !(guestEnded = !aProgramRunsWith({"pelkovm-guest", runtimeFolder.toStdString()})); ++round)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(guestEnded) << "The guest outlived its killed machine.";
    const auto again = launch({"start", "Demo", "--headless"});
    ASSERT_TRUE(again->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    ::kill(pid_t(again->pid()), SIGINT);
    EXPECT_EQ(again->finish().exitCode, 0);
    EXPECT_EQ(guestRuntimeFolder(), "");
}

TEST_F(QuenbyRun, ASuspendedVMIsReportedRefusedByStartAndResumed) {
    {
        // Suspended by an in-process session, as the library's helper would.
        const VMController controller(fs::path(m_home.path().toStdString()) / "VMs");
        const auto session = controller.makeWindowlessSession(bundle(), false, std::nullopt);
        bool done = false;
        session->start([&](auto started) {
            ASSERT_TRUE(started.ok()) << started.errorMessage();
            session->suspend([&](auto suspended) {
                EXPECT_TRUE(suspended.ok()) << suspended.errorMessage();
                done = true;
            });
        });
        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return done; }, 60s));
    }
    EXPECT_EQ(stateLine(), "State: suspended (use 'quenby resume' to continue)");

    const auto refused = run({"start", "Demo"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out,
              builderLines +
                  "VM 'Demo' has a saved suspend state. Use 'quenby resume' to restore it, or 'quenby "
                  "discard-suspend' to discard it.\n");
    EXPECT_EQ(refused.err, "VM 'Demo' is suspended.\n");

    const auto quenby = launch({"resume", "Demo"});
    ASSERT_TRUE(quenby->printed("VM 'Demo' resumed. Press Ctrl-C to stop."));
    EXPECT_EQ(stateLine(), "State: running (managed by app, PID " + std::to_string(quenby->pid()) + ")");
    ::kill(pid_t(quenby->pid()), SIGINT);
    const auto outcome = quenby->finish();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, builderLines +
                               "Resuming VM 'Demo'...\n"
                               "VM 'Demo' resumed. Press Ctrl-C to stop.\n"
                               "\nStopping VM 'Demo'...\n"
                               "VM 'Demo' stopped.\n");
    EXPECT_EQ(stateLine(), "State: stopped");
    EXPECT_FALSE(fs::exists(bundle() / "suspend.vzvmsave"));
}

// A saved state that does not restore: the failure is said once, by quenby, and the VM stays
// suspended with its save file.
TEST_F(QuenbyRun, AFailedResumeSaysWhyOnce) {
    VMStoredConfig config = VMConfigStore(VMFileLayout(bundle())).load();
    config.isSuspended = true;
    VMConfigStore(VMFileLayout(bundle())).save(config);
    writeFileAtomically(bundle() / "suspend.vzvmsave", "not a saved state");

    const auto outcome = run({"resume", "Demo"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, builderLines + "Resuming VM 'Demo'...\n");
    EXPECT_EQ(outcome.err, "The file '" + (bundle() / "suspend.vzvmsave").string() +
                               "' is not a saved virtual machine state.\n");
    EXPECT_EQ(stateLine(), "State: suspended (use 'quenby resume' to continue)");
}

TEST_F(QuenbyRun, ARuntimeSharedFolderMustExist) {
    const QString missing = m_home.filePath("no such folder");
    const auto refused = run({"start", "Demo", "--headless", "--shared-folder", missing + ":ro"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
              "Shared folder path '" + missing.toStdString() + "' does not exist or is not a directory.\n");

    const auto quenby = launch({"start", "Demo", "--headless", "--shared-folder", m_home.path() + ":ro"});
    ASSERT_TRUE(quenby->printed("VM 'Demo' is running. Press Ctrl-C to stop."));
    ::kill(pid_t(quenby->pid()), SIGINT);
    EXPECT_EQ(quenby->finish().exitCode, 0);
}

struct UsageRow {
    const char* name;
    QStringList arguments;
    int exitCode;
    std::string firstErrorLine;
};

void PrintTo(const UsageRow& row, std::ostream* out) {
    *out << row.name;
}

class QuenbyRunUsage : public QuenbyRun, public ::testing::WithParamInterface<UsageRow> {
protected:
    void SetUp() override {}
};

TEST_P(QuenbyRunUsage, WrongArgumentsExitNonZeroWithASentence) {
    const auto outcome = run(GetParam().arguments);
    EXPECT_EQ(outcome.exitCode, GetParam().exitCode);
    std::string expected = GetParam().firstErrorLine;
    if (const auto at = expected.find("<home>"); at != std::string::npos)
        expected.replace(at, 6, m_home.path().toStdString());
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), expected);
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuenbyRunUsage,
    ::testing::Values(
        UsageRow{"StartWithoutName", {"start"}, 2, "Wrong number of arguments for 'start'."},
        UsageRow{"StartWithTwoNames", {"start", "a", "b"}, 2, "Wrong number of arguments for 'start'."},
        UsageRow{"UnknownOption", {"resume", "Demo", "--window"}, 2, "Unknown option 'window'."},
        UsageRow{"SharedFolderWithoutValue",
                 {"start", "Demo", "--shared-folder"},
                 2,
                 "Missing value after '--shared-folder'."},
        UsageRow{"TimeoutNotANumber",
                 {"stop", "Demo", "--timeout", "soon"},
                 2,
                 "--timeout expects a number of seconds, not 'soon'."},
        UsageRow{"MissingVM", {"start", "Nope"}, 1, "VM bundle '<home>/VMs/Nope.PelkoVM' does not exist."},
        UsageRow{
            "StopOfAMissingVM", {"stop", "Nope"}, 1, "VM bundle '<home>/VMs/Nope.PelkoVM' does not exist."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
