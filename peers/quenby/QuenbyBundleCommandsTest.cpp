// Runs build/bin/quenby's rename, clone, delete, snapshot and discard-suspend in a private home
// folder and checks what a user would see and what lands on disk.
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMLockOwner.h"
#include "kit/bundle/VMStoredConfig.h"
#include "peers/quenby/QuenbyTestSupport.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <unistd.h>

using namespace pelko::kit;
using pelko::testing::installedVMRecord;
using pelko::testing::Outcome;
using pelko::testing::runToEnd;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh home folder with the VM library in its "VMs" folder. makeBundle writes
// bundles there directly, and run starts the real program against the same home, so a test can
// compare the printed text with the files left behind.
class QuenbyBundleCommands : public ::testing::Test {
protected:
    // m_home is derived from m_homeFolder, which is declared first and so is already constructed
    // here; swapping the two members would read an unconstructed folder.
    QuenbyBundleCommands() : m_home(m_homeFolder.path().toStdString()) {}

    const fs::path& home() const { return m_home; }
    fs::path library() const { return m_home / "VMs"; }

    // quenby as a user runs it: this home, no XDG overrides, started in a folder of its own.
    Outcome run(const QStringList& arguments) {
        // The working folder must exist before the process starts in it. It is kept apart from the
        // library so that a test can tell whether a command dropped anything there.
        fs::create_directories(m_home / "cwd");
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(m_home.string()));
        environment.remove("XDG_DATA_HOME");
        return runToEnd(QUENBY_PATH, arguments, environment,
                        QString::fromStdString((m_home / "cwd").string()));
    }

    // Lays out a stopped, installed VM without running quenby, and returns the bundle's path. With
    // suspended set, the flag in config.json and the saved state file are both written, so the two
    // agree.
    fs::path makeBundle(const std::string& name, bool suspended = false) {
        VMStoredConfig config = installedVMRecord(4);
        config.isSuspended = suspended;
        const fs::path bundle = library() / (name + ".PelkoVM");
        fs::create_directories(bundle / "Snapshots");
        writeFileAtomically(bundle / "config.json", config.encodeJSON());
        // Each file's content names the file and the VM it was made for, so a later read shows
        // which VM the bytes came from, even after a clone or a revert.
        for (const char* file :
             {"disk.img", "HardwareModel.bin", "MachineIdentifier.bin", "AuxiliaryStorage.bin"})
            writeFileAtomically(bundle / file, std::string(file) + " of " + name);
        if (suspended)
            writeFileAtomically(bundle / "suspend.vzvmsave", "state");
        return bundle;
    }

    // Moves later paths and runs to another home. Bundles made before the call stay in the old
    // one, so call it before makeBundle.
    void rehome(const fs::path& home) { m_home = home; }

private:
    QTemporaryDir m_homeFolder;
    fs::path m_home;
};

}  // namespace

TEST_F(QuenbyBundleCommands, RenameMovesTheBundleAndRefusesARunningVM) {
    const fs::path bundle = makeBundle("Dev");
    // A helper app named after the VM, to see that the rename reaches inside the bundle as well.
    fs::create_directories(bundle / "Helper/Dev.app");

    // The spaces around the new name are expected to be trimmed, in the message and on disk alike.
    auto outcome = run({"rename", "Dev", " Prod "});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Renamed VM 'Dev' to 'Prod' at " + (library() / "Prod.PelkoVM").string() + ".\n");
    EXPECT_TRUE(fs::exists(library() / "Prod.PelkoVM/Helper/Prod.app"));

    // The lock names this test's own process, which is certain to be alive while quenby looks at
    // it. The VM is then given by path, and the message must still show its plain name.
    writeVMLockOwner(VMLockOwner::cli(getpid()), library() / "Prod.PelkoVM/quenby.pid");
    outcome = run({"rename", QString::fromStdString((library() / "Prod.PelkoVM").string()), "Again"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "VM 'Prod' is running. Stop it before renaming.\n");

    // The lock is still in place, yet the complaint is about the name: the new name is checked
    // before the running state.
    outcome = run({"rename", "Prod", "a:b"});
    EXPECT_EQ(outcome.err, "VM name cannot contain /, :, or \\ characters.\n");
}

TEST_F(QuenbyBundleCommands, CloneWithoutCopyOnWriteFailsAndLeavesNoTarget) {
    makeBundle("Dev");
    const auto outcome = run({"clone", "Dev", "Copy"});
    // Whether cloning works depends on the file system under the temporary folder, so success
    // skips the test instead of failing it.
    if (outcome.exitCode == 0)
        GTEST_SKIP() << "the temporary folder's file system clones";
    EXPECT_EQ(
        outcome.err,
        "Clone failed for disk.img: Operation not supported. This volume may not support copy-on-write. "
        "Move your VMs to a btrfs or XFS volume.\n");
    // The failure comes at the disk, after the command has begun its work, and must leave no
    // partial bundle that would be listed as a VM.
    EXPECT_FALSE(fs::exists(library() / "Copy.PelkoVM"));
}

TEST_F(QuenbyBundleCommands, CloneOnACopyOnWriteVolumeMakesANewVM) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    // Must come before makeBundle: source and target have to lie on the mounted volume for the
    // copy-on-write clone to work.
    rehome(volume.root());
    makeBundle("Dev");

    const auto outcome = run({"clone", "Dev", "Copy"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Cloned VM 'Dev' to 'Copy' at " + (library() / "Copy.PelkoVM").string() + ".\n");
    // The clone keeps the source's bytes, so the content still says "Dev" although the bundle is
    // now "Copy".
    EXPECT_EQ(readFileContents(library() / "Copy.PelkoVM/disk.img"), "disk.img of Dev");
    const auto listed = run({"list"});
    EXPECT_EQ(listed.out, "Copy  Stopped\nDev   Stopped\n");
}

TEST_F(QuenbyBundleCommands, DeleteTrashesIntoTheHomeTrashNeverTheCurrentFolder) {
    makeBundle("Old");
    const auto outcome = run({"delete", "Old"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Moved VM 'Old' to the Trash.\n");
    EXPECT_FALSE(fs::exists(library() / "Old.PelkoVM"));
    // With XDG_DATA_HOME removed by run, the trash falls back to .local/share under the home. Both
    // halves of a trash entry are checked: the bundle itself and its .trashinfo record.
    EXPECT_TRUE(fs::exists(home() / ".local/share/Trash/files/Old.PelkoVM/config.json"));
    EXPECT_TRUE(fs::exists(home() / ".local/share/Trash/info/Old.PelkoVM.trashinfo"));
    EXPECT_TRUE(fs::is_empty(home() / "cwd"));

    makeBundle("Busy");
    // An embedded owner instead of a command-line one changes the wording of the refusal to
    // "inside PelkoVM".
    writeVMLockOwner(VMLockOwner::embedded(getpid()), library() / "Busy.PelkoVM/quenby.pid");
    EXPECT_EQ(run({"delete", "Busy"}).err, "VM 'Busy' is running inside PelkoVM. Stop it before deleting.\n");
}

TEST_F(QuenbyBundleCommands, SnapshotsCanBeTakenListedRevertedAndDeleted) {
    const fs::path bundle = makeBundle("Dev");
    const fs::path snapshot = bundle / "Snapshots/before update";
    // The steps run in order on one VM, and later ones rely on what earlier ones left: "Alpha"
    // must exist to be listed and deleted, and be gone for its revert to fail. Deleting ".." is
    // refused because, joined to the Snapshots folder, it would mean the bundle itself.
    struct Step {
        QStringList arguments;
        int exitCode;
        std::string out, err;
    } steps[] = {
        {{"snapshot", "list", "Dev"}, 0, "No snapshots.\n", ""},
        {{"snapshot", "create", "Dev", "before update"},
         0,
         "Snapshot 'before update' created for 'Dev' at " + snapshot.string() +
             ". (Coarse-grained copy of bundle files.)\n",
         ""},
        {{"snapshot", "create", "Dev", "before update"},
         1,
         "",
         "Snapshot 'before update' already exists for 'Dev'.\n"},
        {{"snapshot", "create", "Dev", "Alpha"}, 0, "", ""},
        {{"snapshot", "list", "Dev"}, 0, "Alpha\nbefore update\n", ""},
        {{"snapshot", "revert", "Dev", "before update"},
         0,
         "Reverted VM 'Dev' to snapshot 'before update'.\n",
         ""},
        {{"snapshot", "delete", "Dev", ".."}, 1, "", "Snapshot name cannot be '..'.\n"},
        {{"snapshot", "delete", "Dev", "Alpha"}, 0, "Deleted snapshot 'Alpha' from 'Dev'.\n", ""},
        {{"snapshot", "revert", "Dev", "Alpha"}, 1, "", "Snapshot 'Alpha' does not exist for 'Dev'.\n"},
        {{"snapshot", "Create", "Dev", "x"},
         1,
         "",
         "Unknown snapshot subcommand 'Create'. Use 'create', 'revert', or 'delete'.\n"},
        {{"snapshot", "list", "Dev"}, 0, "before update\n", ""},
    };
    for (const auto& step : steps) {
        // The disk is altered just before the revert that should succeed; otherwise the final
        // check of disk.img would pass even if the revert did nothing.
        if (step.arguments[1] == "revert" && step.exitCode == 0)
            writeFileAtomically(bundle / "disk.img", "changed since");
        const auto outcome = run(step.arguments);
        const std::string what = step.arguments.join(' ').toStdString();
        EXPECT_EQ(outcome.exitCode, step.exitCode) << what << ": " << outcome.err;
        // An empty expected output on a successful step means "not compared", as for the creation
        // of "Alpha". On a failing step it means that nothing may be printed to standard output.
        if (!step.out.empty() || step.exitCode != 0) {
            EXPECT_EQ(outcome.out, step.out) << what;
        }
        EXPECT_EQ(outcome.err, step.err) << what;
    }
    // The original content is back, so the snapshot held the disk as it was before the change.
    EXPECT_EQ(readFileContents(bundle / "disk.img"), "disk.img of Dev");
    EXPECT_TRUE(fs::exists(bundle / "config.json"));
}

TEST_F(QuenbyBundleCommands, DiscardSuspendForgetsTheSavedState) {
    const fs::path bundle = makeBundle("Dev", true);
    auto outcome = run({"discard-suspend", "Dev"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Discarded suspended state for 'Dev'. Use 'start' to boot fresh.\n");
    EXPECT_FALSE(fs::exists(bundle / "suspend.vzvmsave"));
    // Removing the file is not enough: the stored flag is read back from config.json to see that
    // it was cleared too.
    EXPECT_FALSE(VMConfigStore(VMFileLayout(bundle)).load().isSuspended);

    // Repeating the command finds nothing to discard and says so in a different message.
    outcome = run({"discard-suspend", "Dev"});
    EXPECT_EQ(outcome.out, "VM 'Dev' is not suspended.\n");
}

TEST_F(QuenbyBundleCommands, WrongArgumentsPrintTheUsage) {
    makeBundle("Dev");
    // Covers too few arguments for each command, down to a bare "snapshot", and one too many for
    // "discard-suspend".
    for (const QStringList& arguments :
         {QStringList{"rename", "Dev"}, QStringList{"clone"}, QStringList{"delete"},
          QStringList{"snapshot", "create", "Dev"}, QStringList{"snapshot", "list"}, QStringList{"snapshot"},
          QStringList{"discard-suspend", "Dev", "extra"}}) {
        const auto outcome = run(arguments);
        const std::string what = arguments.join(' ').toStdString();
        EXPECT_EQ(outcome.exitCode, 2) << what;
        EXPECT_TRUE(outcome.err.starts_with("Wrong number of arguments for '"))
            << what << ": " << outcome.err;
        // The usage must follow the message on a new line and belong to the command that was
        // typed, hence the lookup by the first word.
        EXPECT_NE(outcome.err.find("\nusage: quenby " + arguments.front().toStdString() + " "),
                  std::string::npos)
            << what;
    }
    // None of the refused commands, "delete" among them, may have touched the VM.
    EXPECT_TRUE(fs::exists(library() / "Dev.PelkoVM/config.json"));
    EXPECT_NE(run({"help"}).out.find("discard-suspend NAME|PATH"), std::string::npos);
}

// A name with a line break or a direction override is refused for a new VM; one that exists
// already is listed on one row, escaped.
TEST_F(QuenbyBundleCommands, NamesWithControlOrDirectionCharactersAreRefusedAndShownEscaped) {
    makeBundle("Dev");
    const std::string refused =
        "VM name cannot contain line breaks, control characters, or text direction characters.\n";
    // Both commands that take a new name must refuse the same three: a line break, the override
    // U+202E (bytes E2 80 AE) and a tab.
    for (const char* command : {"clone", "rename"}) {
        for (const char* name : {"Two\nLines", "exe.\xE2\x80\xAEgnp", "Tab\tName"}) {
            const auto outcome = run({command, "Dev", QString::fromUtf8(name)});
            EXPECT_EQ(outcome.exitCode, 1) << command << " " << name;
            EXPECT_EQ(outcome.err, refused) << command << " " << name;
        }
    }
    // Made by hand, as an older version allowed.
    fs::rename(makeBundle("Old"), library() / "Two\nLines.PelkoVM");
    // Renaming the folder directly gets round the name check, which quenby's own commands would
    // apply.
    fs::rename(makeBundle("Other"), library() / "exe.\xE2\x80\xAEgnp.PelkoVM");
    const auto list = run({"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out,
              "Dev            Stopped\n"
              "exe.\\u202egnp  Stopped\n"
              "Two\\x0aLines   Stopped\n");
    const auto status = run({"status", QString::fromStdString((library() / "Two\nLines.PelkoVM").string())});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("Name: Two\\x0aLines\nBundle: ")) << status.out;
}

// What starts set aside stays said: the list shows that a VM holds some, and its status names each,
// a name from someone else's bundle escaped.
TEST_F(QuenbyBundleCommands, SetAsideWorkingCopiesAreListedAndNamed) {
    const fs::path dev = makeBundle("Dev");
    makeBundle("Plain");
    const fs::path one = dev / ".disk.img.files.set-aside-2026-12-17T09-00-00Z";
    // The name ends in an escape byte and "[2J", which a terminal would obey by clearing the
    // screen if it were printed raw.
    const fs::path two = dev / ".disk.img.files.set-aside-2026-12-18T09-00-00Z\x1b[2J";
    fs::create_directory(one);
    fs::create_directory(two);
    auto outcome = run({"list"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "Dev    Stopped, 2 set-aside working copies\n"
              "Plain  Stopped\n");
    outcome = run({"status", "Dev"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // Both copies are named by full path, in the order of their names, and the escape byte appears
    // as the text \x1b.
    EXPECT_TRUE(outcome.out.ends_with("Set-aside working copy: " + one.string() + "\nSet-aside working copy: " +
                                      (dev / ".disk.img.files.set-aside-2026-12-18T09-00-00Z").string() +
                                      "\\x1b[2J\n"))
        << outcome.out;

    // With one folder gone the next list must count again from the disk, and the wording changes
    // from "copies" to "copy".
    fs::remove(two);
    EXPECT_EQ(run({"list"}).out, "Dev    Stopped, 1 set-aside working copy\nPlain  Stopped\n");
}
