// Runs build/bin/quenby in a private home folder and checks what a user would see.
#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/VMStoredConfig.h"
#include "peers/quenby/QuenbyTestSupport.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <grp.h>
#include <unistd.h>

#include <fstream>

using namespace pelko::kit;
using pelko::testing::installedVMRecord;
using pelko::testing::Outcome;
using pelko::testing::runToEnd;
namespace fs = std::filesystem;

namespace {

class Quenby : public ::testing::Test {
protected:
    fs::path home() const { return m_home.path().toStdString(); }

    Outcome run(const QStringList& arguments) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_home.path());
        return runToEnd(QUENBY_PATH, arguments, environment);
    }

    fs::path makeBundle(const std::string& name, bool installed) {
        VMStoredConfig config = installedVMRecord(8);
        config.installed = installed;
        const fs::path bundle = home() / "VMs" / (name + ".PelkoVM");
        fs::create_directories(bundle);
        writeFileAtomically(bundle / "config.json", config.encodeJSON());
        return bundle;
    }

    // quenby run by someone whom the modes of the test's files bind: this user, or, when the tests
    // run as root (whom modes bind in nothing), the user nobody, with the home open to others.
    Outcome runBoundByModes(const QStringList& arguments) {
        QProcess quenby;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_home.path());
        quenby.setProcessEnvironment(environment);
        if (::geteuid() == 0) {
            const auto open = fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write;
            fs::permissions(home(), open);
            fs::permissions(home() / "VMs", open);
            quenby.setChildProcessModifier([] {
                const gid_t nobody = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                    ::setresuid(nobody, nobody, nobody) != 0)
                    ::_exit(99);
            });
        }
        quenby.start(QUENBY_PATH, arguments);
        if (!quenby.waitForFinished(60000))
            quenby.kill();
        return {quenby.exitCode(), quenby.readAllStandardOutput().toStdString(),
                quenby.readAllStandardError().toStdString()};
    }

    QTemporaryDir m_home;
};

}  // namespace

TEST_F(Quenby, ListWithoutALibraryFolderSaysSo) {
    const auto outcome = run({"list"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "No VMs in " + (home() / "VMs").string() + ".\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(Quenby, ListShowsEachVMWithItsStatus) {
    makeBundle("Sequoia Dev", true);
    const fs::path running = makeBundle("beta", true);
    writeVMLockOwner(VMLockOwner::cli(getpid()), running / "quenby.pid");
    makeBundle("Fresh", false);
    fs::create_directories(home() / "VMs/Broken.PelkoVM");

    const auto outcome = run({"list"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "beta         Running (PID " + std::to_string(getpid()) +
                               ")\n"
                               "Fresh        Not Installed\n"
                               "Sequoia Dev  Stopped\n");
}

// What operations cut short left (a snapshot's folder in a bundle, a clone's beside it) may take
// long to remove: list and status print and end with all of it still there, and the next command
// that changes the VM removes the bundle's own.
TEST_F(Quenby, ListAndStatusEndBeforeWhatOperationsCutShortLeftIsRemoved) {
    const fs::path bundle = makeBundle("Dev", true);
    makeBundle("Fresh", false);
    const fs::path snapshot = bundle / ".snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
    const fs::path clone = home() / "VMs/.clone-temp-6A0C1F9E-8B3B-4C55-A4D2-0E5C7A7F2B10";
    for (const fs::path& leftover : {snapshot / "files", clone / "files"}) {
        fs::create_directories(leftover);
        for (int i = 0; i < 200; ++i)
            pelko::kit::testing::writeText(leftover / std::to_string(i), "a copy");
    }
    const auto countOf = [](const fs::path& folder) {
        return std::distance(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator());
    };

    const auto listed = run({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "Dev    Stopped\nFresh  Not Installed\n");
    EXPECT_EQ(countOf(snapshot), 201);
    EXPECT_EQ(countOf(clone), 201);

    const auto status = run({"status", "Dev"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("State: stopped\n"), std::string::npos) << status.out;
    EXPECT_EQ(countOf(snapshot), 201);
    EXPECT_EQ(countOf(clone), 201);

    const auto changed = run({"discard-suspend", "Dev"});
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_TRUE(fs::exists(bundle / "config.json"));
}

TEST_F(Quenby, StatusTakesANameOrAPath) {
    const fs::path bundle = makeBundle("Dev", false);
    const std::string expected = "Name: Dev\nBundle: " + bundle.string() +
                                 "\nState: stopped\nvCPUs: 8, Memory: 8.0 GiB, Disk: 64.0 GiB\n"
                                 "Restore image: /images/UniversalMac.ipsw\n"
                                 "Installation status: not installed (run 'quenby install " +
                                 bundle.string() + "')\n";
    for (const QString& argument : {QString("Dev"), QString::fromStdString(bundle.string() + "/")}) {
        const auto outcome = run({"status", argument});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, expected);
    }
}

TEST_F(Quenby, FailuresPrintTheSentenceAndExitNonZero) {
    const fs::path broken = home() / "VMs/Broken.PelkoVM";
    fs::create_directories(broken);
    writeFileAtomically(broken / "config.json", "{\"version\": 1");
    struct Case {
        QStringList arguments;
        std::string errorStart;
    } cases[] = {
        {{"status", "Gone"}, "VM bundle '" + (home() / "VMs/Gone.PelkoVM").string() + "' does not exist.\n"},
        {{"status", "Broken"},
         "Could not decode '" + (broken / "config.json").string() + "': the text is not valid JSON"},
        {{"status"}, "Wrong number of arguments for 'status'."},
        {{"frobnicate"}, "Unknown command 'frobnicate'."},
        {{}, "usage: quenby"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.arguments);
        EXPECT_NE(outcome.exitCode, 0) << c.errorStart;
        EXPECT_EQ(outcome.out, "") << c.errorStart;
        EXPECT_EQ(outcome.err.substr(0, c.errorStart.size()), c.errorStart);
    }
    EXPECT_EQ(readFileContents(broken / "config.json"), "{\"version\": 1");
}

// A record far larger than any real one is refused before it is read: status says so with the
// sentence of a file too large to read, and list shows the other VMs.
TEST_F(Quenby, ARecordLargerThanAnyRealOneIsRefusedUnread) {
    makeBundle("Alpha", true);
    makeBundle("Zulu", false);
    const fs::path huge = home() / "VMs/Huge.PelkoVM";
    fs::create_directories(huge);
    const std::string padded = pelko::kit::testing::paddedRecordText(installedVMRecord(8), 8 << 20);
    writeFileAtomically(huge / "config.json", padded);

    const auto status = run({"status", "Huge"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err,
              "Could not read '" + (huge / "config.json").string() + "': it is larger than 1048576 bytes.\n");
    const auto list = run({"list"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "Alpha  Stopped\nZulu   Not Installed\n");
    EXPECT_EQ(readFileContents(huge / "config.json", padded.size()), padded);
}

// A lock owner that quenby may not signal (another user's process) keeps running and keeps its
// lock; quenby says so and fails instead of reporting a stop it did not make.
TEST_F(Quenby, StopOfAnOwnerItMayNotSignalFailsAndKeepsTheLock) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run quenby as another user";
    QProcess owner;
    owner.start("sleep", {"60"});
    ASSERT_TRUE(owner.waitForStarted());
    const fs::path bundle = makeBundle("Dev", true);
    const fs::path lock = bundle / "quenby.pid";
    writeVMLockOwner(VMLockOwner::cli(std::int32_t(owner.processId())), lock);
    fs::permissions(bundle, fs::perms::all);

    const Outcome stop = runBoundByModes({"stop", QString::fromStdString(bundle.string()), "--timeout", "0"});

    EXPECT_EQ(stop.exitCode, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "Could not signal VM 'Dev' (PID " + std::to_string(owner.processId()) +
                            "): Operation not permitted.\n");
    EXPECT_EQ(readVMLockOwner(lock), VMLockOwner::cli(std::int32_t(owner.processId())));
    EXPECT_EQ(owner.state(), QProcess::Running);
    owner.kill();
    owner.waitForFinished();
}

// What quenby says when the system refuses it a look into a bundle is the system's own reason,
// never a guess ("missing config.json", "a link or a file") nor an empty listing.
TEST_F(Quenby, ABundleItMayNotReadFailsWithTheSystemsReason) {
    const fs::path bundle = makeBundle("Dev", true);
    fs::create_directories(bundle / "Snapshots/s");
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    struct Case {
        const char* what;
        const char* entry;  // of the bundle ("" for the bundle itself), given `mode` for everyone
        fs::perms mode;
        QStringList arguments;
        const char* unreadable;  // what the sentence names, in the bundle
    } cases[] = {
        {"status of a bundle it may not open", "", fs::perms::none, {"status", "Dev"}, "config.json"},
        {"a bundle it may read but not search", "", readOnly, {"snapshot", "list", "Dev"}, "Snapshots"},
        {"a Snapshots folder it may not open",
         "Snapshots",
         fs::perms::none,
         {"snapshot", "list", "Dev"},
         "Snapshots"},
        {"a Snapshots folder it may read but not search",
         "Snapshots",
         readOnly,
         {"snapshot", "list", "Dev"},
         "Snapshots"},
        {"a revert in a Snapshots folder it may not open",
         "Snapshots",
         fs::perms::none,
         {"snapshot", "revert", "Dev", "s"},
         "Snapshots"},
        {"a revert in a Snapshots folder it may read but not search",
         "Snapshots",
         readOnly,
         {"snapshot", "revert", "Dev", "s"},
         "Snapshots/s"},
    };
    for (const auto& c : cases) {
        const fs::path entry = bundle / c.entry;
        fs::permissions(entry, c.mode);
        const Outcome outcome = runBoundByModes(c.arguments);
        fs::permissions(entry, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);

        EXPECT_EQ(outcome.exitCode, 1) << c.what;
        EXPECT_EQ(outcome.out, "") << c.what;
        EXPECT_EQ(outcome.err,
                  "Could not read '" + (bundle / c.unreadable).string() + "': Permission denied.\n")
            << c.what;
    }
}
