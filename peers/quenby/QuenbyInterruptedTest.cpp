// quenby's snapshot, clone and install commands killed part-way, at every change they make to the
// file system and inside their copies, then looked at as a user would: what is listed, what a
// revert or a status finds, the bytes on disk, and whether the same command then succeeds.
#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMStoredConfig.h"
#include "peers/quenby/QuenbyTestSupport.h"
#include "platform/testing/InterruptedRun.h"
#include "platform/testing/RenameFlagRefusal.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace pelko::kit;
using pelko::testing::builtProgram;
using pelko::testing::installedVMRecord;
using pelko::testing::InterruptedRunResult;
using pelko::testing::KillPoint;
using pelko::testing::Outcome;
using pelko::testing::RenameFlagRefusal;
namespace fs = std::filesystem;

namespace {

// Every entry under `folder` with its bytes ("/" for a folder), except what `skip` names.
using Tree = std::map<std::string, std::string>;
Tree treeOf(const fs::path& folder, const std::function<bool(const std::string&)>& skip = {}) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (skip && skip(name))
            continue;
        if (entry.is_directory()) {
            tree[name] = "/";
            continue;
        }
        // Read in bulk: a character at a time, the disks' megabytes took most of the test's time.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        tree[name] = std::move(bytes).str();
    }
    return tree;
}

Tree bundleFiles(const fs::path& bundle) {
    return treeOf(bundle, [](const std::string& name) { return name.starts_with("Snapshots"); });
}

// A disk of 8 MiB with three separate data regions, so that a copy takes several steps.
void writeDisk(const fs::path& file, char fill) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(256 << 10, fill);
    for (const off_t offset : {off_t(0), off_t(3 << 20), off_t(7 << 20)})
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), offset), ssize_t(block.size()));
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
}

class QuenbyInterrupted : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_homeFolder.path().toStdString();
        fs::create_directories(m_home / "cwd");
    }

    // quenby as a user runs it, in this home.
    QProcessEnvironment environment() const {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(m_home.string()));
        environment.remove("XDG_DATA_HOME");
        return environment;
    }
    Outcome run(const QStringList& arguments) {
        return pelko::testing::runToEnd(QUENBY_PATH, arguments, environment(),
                                        QString::fromStdString((m_home / "cwd").string()));
    }
    InterruptedRunResult runKilled(const std::vector<std::string>& arguments, KillPoint kind,
                                   long long point) {
        std::vector<std::string> variables;
        for (const QString& variable : environment().toStringList())
            variables.push_back(variable.toStdString());
        return pelko::testing::runInterrupted(QUENBY_PATH, arguments, kind, point, variables);
    }

    fs::path library() const { return m_home / "VMs"; }
    fs::path makeBundle(const fs::path& library, const std::string& name) {
        const fs::path bundle = library / (name + ".PelkoVM");
        fs::create_directories(bundle / "Snapshots");
        writeFileAtomically(bundle / "config.json", installedVMRecord(4).encodeJSON());
        writeDisk(bundle / "disk.img", 'a');
        for (const char* file : {"HardwareModel.bin", "MachineIdentifier.bin", "AuxiliaryStorage.bin"})
            writeFileAtomically(bundle / file, std::string(file) + " of " + name);
        return bundle;
    }
    // The bundle as it is after the snapshot "s" was taken: new disk bytes, a new record, a
    // saved state.
    void changeAfterSnapshot(const fs::path& bundle) {
        VMStoredConfig config = installedVMRecord(12);
        config.isSuspended = true;
        writeFileAtomically(bundle / "config.json", config.encodeJSON());
        writeDisk(bundle / "disk.img", 'b');
        writeFileAtomically(bundle / "HardwareModel.bin", "changed hardware");
        writeFileAtomically(bundle / "suspend.vzvmsave", "saved state");
    }

    // Kill points to try: a spread over all changes and every one of the last few, where the
    // operation publishes its work; then offsets inside the copies.
    static std::vector<std::pair<KillPoint, long long>> killPoints(int total) {
        std::vector<std::pair<KillPoint, long long>> points;
        const int step = std::max(1, total / 4);
        for (int n = 0; n < total - 6; n += step)
            points.emplace_back(KillPoint::beforeChange, n);
        for (int n = std::max(0, total - 6); n < total; ++n)
            points.emplace_back(KillPoint::beforeChange, n);
        for (const long long offset : {300LL << 10, (3LL << 20) + 7})
            points.emplace_back(KillPoint::atFileByte, offset);
        return points;
    }
    static std::string describe(KillPoint kind, long long point) {
        return (kind == KillPoint::beforeChange ? "killed before change " : "killed at byte ") +
               std::to_string(point);
    }
    // The next use of "~/VMs/Dev.PelkoVM" settles what was cut short in it: quenby's status and
    // the library's list, taking turns, finish a change cut short; what only takes room goes with
    // the clean-up the library runs after its list (or with the VM's next change).
    void settleByTheNextUse(bool& viaQuenby, const std::string& where) {
        viaQuenby = !viaQuenby;
        if (viaQuenby) {
            const Outcome status = run({"status", "Dev"});
            EXPECT_EQ(status.exitCode, 0) << where << ": " << status.err;
        } else {
            EXPECT_EQ(VMController(library()).listVMs().size(), 1u) << where;
        }
        removeBundleLeftovers(VMFileLayout(m_home / "VMs" / "Dev.PelkoVM"));
    }
    int changesMadeBy(const std::vector<std::string>& arguments) {
        const auto whole = runKilled(arguments, KillPoint::beforeChange, 1LL << 40);
        EXPECT_FALSE(whole.killed);
        EXPECT_EQ(whole.exitCode, 0);
        return whole.changes;
    }

    QTemporaryDir m_homeFolder;
    fs::path m_home;
};

bool isHidden(const std::string& name) {
    return name.starts_with(".");
}

}  // namespace

TEST_F(QuenbyInterrupted, ASnapshotCreationKilledAnywhereIsWholeOrNeitherListedNorRevertedTo) {
    const fs::path bundle = makeBundle(library(), "Dev");
    const Tree before = bundleFiles(bundle);
    Tree whole{{"s", "/"}};
    for (const char* file :
         {"config.json", "disk.img", "HardwareModel.bin", "MachineIdentifier.bin", "AuxiliaryStorage.bin"})
        whole[std::string("s/") + file] = before.at(file);
    const VMController controller(library());
    const std::vector<std::string> create = {"snapshot", "create", "Dev", "s"};
    const int total = changesMadeBy(create);
    ASSERT_GT(total, 10);
    fs::remove_all(bundle / "Snapshots/s");

    int listed = 0, unlisted = 0;
    for (const auto& [kind, point] : killPoints(total)) {
        const std::string where = describe(kind, point);
        ASSERT_TRUE(runKilled(create, kind, point).killed) << where;
        // The snapshot is built in a hidden folder of the bundle, which the next reader removes.
        EXPECT_EQ(treeOf(bundle,
                         [](const std::string& name) {
                             return name.starts_with("Snapshots") || name.starts_with(".snapshot-temp-");
                         }),
                  before)
            << where;
        const Tree visible = treeOf(bundle / "Snapshots", isHidden);
        if (controller.snapshotListNames(bundle).empty()) {
            ++unlisted;
            EXPECT_EQ(visible, Tree{}) << where;
            std::ostringstream out;
            try {
                controller.snapshot(bundle, "revert", "s", out);
                ADD_FAILURE() << where << ": reverted to";
            } catch (const VMError& error) {
                EXPECT_EQ(error.message(), "Snapshot 's' does not exist for 'Dev'.") << where;
            }
            controller.snapshot(bundle, "create", "s", out);
        } else {
            ++listed;  // killed after the rename that published it
        }
        // Whole either way, and the next reader took the leftovers away.
        EXPECT_EQ(treeOf(bundle / "Snapshots"), whole) << where;
        controller.storedConfig(bundle);
        EXPECT_EQ(bundleFiles(bundle), before) << where;
        fs::remove_all(bundle / "Snapshots/s");
    }
    EXPECT_GT(listed, 0);
    EXPECT_GT(unlisted, 0);
}

namespace {

// The bundle a revert starts from: as made, or damaged; on a local disk or on a volume that
// refuses the no-replace flag of a rename (network, FUSE), and hard links too.
struct RevertRow {
    const char* name;
    void (*damage)(const fs::path& bundle);
    RenameFlagRefusal volume = {};
};

const RevertRow revertRows[] = {
    {"WholeBundle", [](const fs::path&) {}},
    {"WholeBundleOnAVolumeWithoutTheNoReplaceFlag", [](const fs::path&) {}, {EINVAL, 0}},
    {"WholeBundleOnAVolumeWithoutTheFlagOrHardLinks", [](const fs::path&) {}, {EINVAL, EPERM}},
    // The revert puts the snapshot's files in place of the folders.
    {"DiskAndAMachineFileAreFolders",
     [](const fs::path& bundle) {
         for (const char* file : {"disk.img", "MachineIdentifier.bin"}) {
             fs::remove(bundle / file);
             fs::create_directories(bundle / file / "inner");
             writeFileAtomically(bundle / file / "inner/file", "not a file of the VM");
         }
     }},
};

class QuenbyInterruptedRevert : public QuenbyInterrupted, public ::testing::WithParamInterface<RevertRow> {
protected:
    void walkKilledReverts();
};

}  // namespace

TEST_P(QuenbyInterruptedRevert, KilledAnywhereItLeavesTheVMAsBeforeOrAsAfter) {
    // Everything, quenby and the settling look included, sees the row's volume.
    pelko::testing::runRefusingRenameFlags(GetParam().volume, [&] { walkKilledReverts(); });
}

void QuenbyInterruptedRevert::walkKilledReverts() {
    const fs::path bundle = makeBundle(library(), "Dev");
    ASSERT_EQ(run({"snapshot", "create", "Dev", "s"}).exitCode, 0);
    const Tree after = bundleFiles(bundle);
    changeAfterSnapshot(bundle);
    GetParam().damage(bundle);
    const Tree before = bundleFiles(bundle);
    const fs::path pristine = m_home / "pristine.PelkoVM";
    fs::copy(bundle, pristine, fs::copy_options::recursive);
    const auto reset = [&] {
        fs::remove_all(bundle);
        fs::copy(pristine, bundle, fs::copy_options::recursive);
        if (fs::is_regular_file(bundle / "disk.img"))
            writeDisk(bundle / "disk.img", 'b');  // sparse again, as the copy filled the holes
    };
    const std::vector<std::string> revert = {"snapshot", "revert", "Dev", "s"};
    reset();  // counted on the copy every walk starts from
    const int total = changesMadeBy(revert);
    ASSERT_GT(total, 10);

    const VMController controller(library());
    int asBefore = 0, asAfter = 0;
    bool viaQuenby = false;
    for (const auto& [kind, point] : killPoints(total)) {
        const std::string where = describe(kind, point);
        reset();
        ASSERT_TRUE(runKilled(revert, kind, point).killed) << where;

        settleByTheNextUse(viaQuenby, where);
        const Tree settled = bundleFiles(bundle);
        if (settled == before) {
            ++asBefore;
        } else {
            EXPECT_EQ(settled, after) << where << ": neither as before nor as after";
            ++asAfter;
        }
        EXPECT_TRUE(treeOf(bundle / "Snapshots").contains("s/disk.img")) << where;

        std::ostringstream out;
        controller.snapshot(bundle, "revert", "s", out);
        EXPECT_EQ(bundleFiles(bundle), after) << where;
    }
    // The walk went through both sides of the commit.
    EXPECT_GT(asBefore, 0);
    EXPECT_GT(asAfter, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuenbyInterruptedRevert, ::testing::ValuesIn(revertRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuenbyInterrupted, ASnapshotDeleteKilledAnywhereLeavesItWholeOrGone) {
    const fs::path bundle = makeBundle(library(), "Dev");
    ASSERT_EQ(run({"snapshot", "create", "Dev", "s"}).exitCode, 0);
    const Tree whole = treeOf(bundle / "Snapshots");
    const std::vector<std::string> remove = {"snapshot", "delete", "Dev", "s"};
    const int total = changesMadeBy(remove);
    int kept = 0, gone = 0;
    for (int n = 0; n < total; ++n) {
        if (!fs::exists(bundle / "Snapshots/s")) {
            std::ostringstream out;
            VMController(library()).snapshot(bundle, "create", "s", out);
        }
        ASSERT_TRUE(runKilled(remove, KillPoint::beforeChange, n).killed) << n;
        const Tree visible =
            treeOf(bundle / "Snapshots", [](const std::string& name) { return name.starts_with("."); });
        if (visible.empty()) {
            ++gone;
            EXPECT_TRUE(VMController(library()).snapshotListNames(bundle).empty()) << n;
        } else {
            ++kept;
            EXPECT_EQ(visible, whole) << n;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(gone, 0);
    // The next snapshot operation removes what a cut-short delete left.
    std::ostringstream out;
    VMController(library()).snapshot(bundle, "create", "t", out);
    for (const auto& entry : fs::directory_iterator(bundle / "Snapshots"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(QuenbyInterrupted, ACloneKilledAnywhereHoldsNoNameAndTheSameCloneThenSucceeds) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    const fs::path folder = volume.root() / "VMs";
    const fs::path source = makeBundle(folder, "F1");
    const Tree sourceBefore = treeOf(source);
    const std::string sourceArgument = source.string();
    const std::vector<std::string> clone = {"clone", sourceArgument, "C1"};
    const int total = changesMadeBy(clone);
    ASSERT_GT(total, 5);
    fs::remove_all(folder / "C1.PelkoVM");

    const VMController controller(folder);
    int named = 0, unnamed = 0;
    for (const auto& [kind, point] : killPoints(total)) {
        if (kind == KillPoint::atFileByte)
            continue;  // a clone copies no bytes
        const std::string where = describe(kind, point);
        ASSERT_TRUE(runKilled(clone, kind, point).killed) << where;
        EXPECT_EQ(treeOf(source), sourceBefore) << where;
        if (fs::exists(folder / "C1.PelkoVM")) {
            ++named;  // killed after the rename that published it: a whole clone
            EXPECT_EQ(controller.listVMsIn(folder).size(), 2u) << where;
        } else {
            ++unnamed;
            EXPECT_EQ(controller.listVMsIn(folder).size(), 1u) << where;
            controller.cloneVM(source, "C1");
        }
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(isHidden(entry.path().filename().string())) << where << ": " << entry.path();
        const Tree cloned = treeOf(folder / "C1.PelkoVM");
        for (const char* file : {"disk.img", "HardwareModel.bin", "AuxiliaryStorage.bin"})
            EXPECT_EQ(cloned.at(file), sourceBefore.at(file)) << where;
        EXPECT_EQ(VMConfigStore(VMFileLayout(folder / "C1.PelkoVM")).load().cpus, 4) << where;
        fs::remove_all(folder / "C1.PelkoVM");
    }
    EXPECT_GT(named, 0);
    EXPECT_GT(unnamed, 0);
}

namespace {

// What an installation changes, compared in full: the record (its time stamps aside), the disk's
// size and its first 8 MiB (where the system goes; the rest is a hole), and every other entry.
struct InstallState {
    Tree files;
    std::string record;
    std::uintmax_t diskSize = 0;
    std::string diskStart;
    bool operator==(const InstallState&) const = default;
};

InstallState installStateOf(const fs::path& bundle) {
    InstallState state;
    state.files = treeOf(bundle, [](const std::string& name) {
        return name == "config.json" || name == "disk.img" || name == "quenby.pid";
    });
    VMStoredConfig record = VMStoredConfig::decodeJSON(readFileContents(bundle / "config.json"));
    record.modifiedAt = {};
    record.lastInstallDate.reset();
    state.record = record.encodeJSON();
    state.diskSize = fs::file_size(bundle / "disk.img");
    std::ifstream disk(bundle / "disk.img", std::ios::binary);
    state.diskStart.resize(8 << 20);
    disk.read(state.diskStart.data(), std::streamsize(state.diskStart.size()));
    return state;
}

// A fresh disk again, as quenby create makes it: all hole.
void blankDisk(const fs::path& bundle) {
    const std::uintmax_t size = fs::file_size(bundle / "disk.img");
    fs::resize_file(bundle / "disk.img", 0);
    fs::resize_file(bundle / "disk.img", size);
}

class QuenbyInterruptedInstall : public QuenbyInterrupted {
protected:
    // "~/VMs/Dev.PelkoVM", made by quenby create from a restore image with a 3 MiB system.
    fs::path createVM() {
        const fs::path image = m_home / "Sequoia.ipsw";
        const Outcome made = pelko::testing::runToEnd(builtProgram("pelkovm-restore-image"),
                                                      {QString::fromStdString(image.string()), "--payload",
                                                       "3M", "--min-cpus", "1", "--min-memory", "1G"},
                                                      environment());
        EXPECT_EQ(made.exitCode, 0) << made.err;
        const Outcome created =
            run({"create", "Dev", "--restore-image", QString::fromStdString(image.string()), "--cpus", "1",
                 "--memory", "1", "--disk", "20"});
        EXPECT_EQ(created.exitCode, 0) << created.err;
        return library() / "Dev.PelkoVM";
    }
};

std::vector<std::string> hiddenEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (isHidden(entry.path().filename().string()))
            names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST_F(QuenbyInterruptedInstall, AnInstallKilledAnywhereLeavesTheBundleAsBeforeOrAsAfter) {
    const fs::path bundle = createVM();
    const std::string recordBefore = readFileContents(bundle / "config.json");
    const InstallState before = installStateOf(bundle);
    const std::vector<std::string> install = {"install", "Dev"};
    const int total = changesMadeBy(install);
    ASSERT_GT(total, 5);
    const InstallState after = installStateOf(bundle);
    ASSERT_NE(after.diskStart, before.diskStart);
    ASSERT_NE(after.record, before.record);
    const auto reset = [&] {
        writeFileAtomically(bundle / "config.json", recordBefore);
        blankDisk(bundle);
        ASSERT_EQ(installStateOf(bundle), before);
    };

    int asBefore = 0, asAfter = 0;
    bool viaQuenby = false;
    for (const auto& [kind, point] : killPoints(total)) {
        const std::string where = describe(kind, point);
        reset();
        ASSERT_TRUE(runKilled(install, kind, point).killed) << where;

        settleByTheNextUse(viaQuenby, where);
        const InstallState settled = installStateOf(bundle);
        if (settled == before) {
            ++asBefore;
            EXPECT_EQ(run({"status", "Dev"}).out.find("Installed build"), std::string::npos) << where;
        } else {
            EXPECT_TRUE(settled == after) << where << ": neither as before nor as after";
            ++asAfter;
        }
        EXPECT_EQ(hiddenEntries(bundle), std::vector<std::string>{}) << where;

        // The same install then succeeds.
        const Outcome again = run({"install", "Dev"});
        EXPECT_EQ(again.exitCode, 0) << where << ": " << again.err;
        EXPECT_TRUE(installStateOf(bundle) == after) << where;
    }
    EXPECT_GT(asBefore, 0);
    EXPECT_GT(asAfter, 0);
}

TEST_F(QuenbyInterruptedInstall, AnInstallOnAFullFileSystemFailsLeavingTheBundleAndWorksOnceThereIsRoom) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(64 << 20));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    const fs::path made = createVM();
    const fs::path bundle = volume.root() / "Dev.PelkoVM";
    fs::create_directory(bundle);
    for (const auto& entry : fs::directory_iterator(made))
        if (entry.path().filename() != "disk.img")
            fs::copy(entry.path(), bundle / entry.path().filename(), fs::copy_options::recursive);
    std::ofstream(bundle / "disk.img").close();
    fs::resize_file(bundle / "disk.img", fs::file_size(made / "disk.img"));  // a hole, as made
    const InstallState before = installStateOf(bundle);

    // Room for part of the system only.
    pelko::testing::fillVolume(volume.root(), 1 << 20);
    const Outcome full = run({"install", QString::fromStdString(bundle.string())});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.out.find("Installation failed: "), std::string::npos) << full.out;
    EXPECT_TRUE(installStateOf(bundle) == before);
    EXPECT_EQ(hiddenEntries(bundle), std::vector<std::string>{});

    fs::remove(volume.root() / "filler");
    const Outcome roomy = run({"install", QString::fromStdString(bundle.string())});
    EXPECT_EQ(roomy.exitCode, 0) << roomy.err;
    EXPECT_TRUE(VMConfigStore(VMFileLayout(bundle)).load().installed);
    EXPECT_NE(installStateOf(bundle).diskStart, before.diskStart);
}
