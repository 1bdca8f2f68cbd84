/*
 * Drives the snapshot operations of VMController (create, revert, delete, list) and its discarding
 * of a suspended state against real bundles on disk. The usual pattern is to build a bundle, alter
 * it, record its tree with treeContents, run one operation, then compare the tree again, so that a
 * stray folder or a half-replaced file fails a test just as a wrong message does. Refusals,
 * failures part-way, interrupted reverts and a full disk are set up by hand, with file locks
 * standing for running machines or processes. Several table-driven tests build a new folder for
 * each case, because one case's damage would spoil the next.
 */
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/JSONCodingError.h"
#include "kit/bundle/LeftOutOfCopyError.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/TestVolume.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/DiskImageLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// The whole content of a snapshot. A saved state is no part of it, which is why a revert has to
// drop one. The order matters to a test below: HardwareModel.bin stands third, so a failure there
// comes after two files were replaced.
const char* const snapshotFiles[] = {"config.json", "disk.img", "HardwareModel.bin", "MachineIdentifier.bin",
                                     "AuxiliaryStorage.bin"};

// Gives a test its own folder and a controller over it. GoogleTest builds a new fixture for each
// test, so bundles made by one are not seen by the next.
class Snapshots : public ::testing::Test {
protected:
    Snapshots() : m_controller(m_folder.path()) {}

    // The folder's name without its extension is the VM's name, hence the 'Dev' in the expected
    // messages. A second call in one test would aim at the same path.
    fs::path bundle(const VMStoredConfig& config = sampleConfig()) {
        return makeMachineBundle(m_folder.path(), "Dev.PelkoVM", config);
    }
    // Returns what the operation printed. An exception is not caught here, so an unexpected
    // refusal fails the calling test.
    std::string run(const fs::path& bundle, std::string_view subcommand, const std::string& name) {
        std::ostringstream out;
        m_controller.snapshot(bundle, subcommand, name, out);
        return out.str();
    }
    // The counterpart of `run` for operations that must be refused: returns the message of the
    // VMError. An exception of an unrelated type is not caught and fails the test.
    std::string failure(const fs::path& bundle, std::string_view subcommand, const std::string& name) {
        std::ostringstream out;
        try {
            m_controller.snapshot(bundle, subcommand, name, out);
        } catch (const VMError& error) {
            // A refused operation must print nothing, so a success line may not be written before
            // the outcome is known.
            EXPECT_EQ(out.str(), "");
            return error.message();
        }
        // ADD_FAILURE records the failure without leaving the function; the empty string returned
        // next then fails the caller's comparison with a real message too.
        ADD_FAILURE() << subcommand << " '" << name << "' succeeded";
        return {};
    }
    // The bundle as it is after `change`, set up so that a revert has something to undo.
    void changeEverything(const fs::path& bundle) {
        // Starts from the stored record, so fields not touched here keep their values.
        VMStoredConfig config = VMConfigStore(VMFileLayout(bundle)).load();
        config.cpus = 12;
        config.portForwards = {{QUuid::createUuid(), 2222, 22, true}};
        // Goes with the save file written at the end: together they make a suspended VM, and a
        // revert has to clear both.
        config.isSuspended = true;
        VMConfigStore(VMFileLayout(bundle)).save(config);
        // Opening with both in and out keeps the existing image. With out alone the file would be
        // cut to zero length and the disk would lose its size and content.
        std::fstream disk(bundle / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
        // 5 << 20 is 5 MiB, byte 5,242,880, so the change lies deep in the image and not in its
        // first blocks.
        disk.seekp(5 << 20);
        disk << "written after the snapshot";
        writeText(bundle / "HardwareModel.bin", "changed hardware");
        writeText(bundle / "suspend.vzvmsave", "saved state");
    }

    // Must stay declared before m_controller: members are initialised in the order of declaration,
    // and the controller's initialiser reads this folder's path.
    BundleFolder m_folder;
    VMController m_controller;
};

}  // namespace

TEST_F(Snapshots, CreateCopiesTheFiveFilesAndNothingElse) {
    const fs::path dev = bundle();
    // The creation has to make this folder itself. fs::remove takes a folder only when it is
    // empty, so the line also relies on a new bundle having no snapshots.
    fs::remove(dev / "Snapshots");
    writeText(dev / "suspend.vzvmsave", "state");
    writeText(dev / "icon.png", "png");
    fs::create_directories(dev / "Helper/Dev.app");
    // The owner is a process that no longer exists. The creation must see the lock as stale and go
    // ahead, where a living owner would make it refuse.
    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), dev / "quenby.pid");

    const fs::path snapshot = dev / "Snapshots/before update";
    EXPECT_EQ(run(dev, "create", "before update"), "Snapshot 'before update' created for 'Dev' at " +
                                                       snapshot.string() +
                                                       ". (Coarse-grained copy of bundle files.)\n");

    // Expected contents are read from the bundle, file by file; the comparison of whole trees then
    // shows that the save file, the icon and the Helper folder stayed out.
    std::map<std::string, std::string> expected;
    for (const char* file : snapshotFiles)
        expected[file] = readText(dev / file);
    EXPECT_EQ(treeContents(snapshot), expected);
    EXPECT_FALSE(fs::exists(dev / "quenby.pid"));  // the stale lock went
    // Private as the bundle is.
    EXPECT_EQ(fs::status(dev / "Snapshots").permissions(), fs::perms::owner_all);
    // owner_all is mode 0700: read, write and search for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(snapshot).permissions(), fs::perms::owner_all);
}

// The guest's newest state may live in the working copy alone (a crash right after a write): a
// snapshot of the stopped VM takes it. While a machine holds the disk (one started after the lock
// was looked at) the snapshot is refused, and nothing is committed under the machine's feet.
TEST_F(Snapshots, ASnapshotOfAStoppedVMHoldsItsNewestStateAndLeavesAMachinesDiskAlone) {
    const fs::path dev = bundle();
    // Written to the working copy alone. The disk image does not hold this file until something
    // commits it.
    writeText(keptWorkingCopy(dev) / "last.txt", "last");
    // Looks in the index stored in the image itself, so the answer does not depend on the working
    // copy.
    const auto diskHolds = [](const fs::path& disk) {
        return pelko::platform::GuestDiskStore(disk).currentIndex().contains("last.txt");
    };
    {
        // No lock file is written here, so the refusal comes from the lock on the disk image
        // alone, in the same words as for a VM with a living owner. The lock lasts until the end
        // of this block, which is what lets the second creation succeed.
        const pelko::platform::DiskImageLock machine(dev / "disk.img");
        EXPECT_EQ(failure(dev, "create", "during"),
                  "Stop the VM before taking a snapshot to avoid inconsistent state.");
        // The refusal has to come before the commit. Were the working copy written first, the
        // image would change under the machine that holds it.
        EXPECT_FALSE(diskHolds(dev / "disk.img"));
        EXPECT_EQ(m_controller.snapshotListNames(dev), std::vector<std::string>());
    }
    run(dev, "create", "after");
    // The file is in the snapshot's image, so the working copy was committed before the disk was
    // copied.
    EXPECT_TRUE(diskHolds(dev / "Snapshots/after/disk.img"));
}

// What the disk cannot hold of the working copy (a FIFO) is said in the stop's sentence, after the
// snapshot was made.
TEST_F(Snapshots, ASnapshotWithoutWhatTheDiskCannotHoldIsMadeAndSaysSo) {
    const fs::path dev = bundle();
    // A FIFO has a name but no content to store, so the commit has to leave it out and report it.
    ASSERT_EQ(::mkfifo((keptWorkingCopy(dev) / "pipe").c_str(), 0600), 0);
    std::ostringstream out;
    // The helper `failure` does not fit here: it expects empty output, while this operation does
    // its work, prints its success line and then throws.
    try {
        m_controller.snapshot(dev, "create", "s1", out);
        ADD_FAILURE() << "the snapshot said nothing of the FIFO";
    } catch (const LeftOutOfCopyError& error) {
        // The expected sentence is asked for by the path of the bundle's disk, so the wording is
        // not repeated here; the test itself insists just on the name 'pipe'.
        const auto sentence = pelko::platform::guestDiskUnstoredSentence(dev / "disk.img");
        ASSERT_TRUE(sentence);
        EXPECT_NE(sentence->find("'pipe'"), std::string::npos) << *sentence;
        EXPECT_EQ(error.message(), *sentence);
        // The error carries the path of the finished copy, so a caller can tell this case from a
        // snapshot that was not made.
        EXPECT_EQ(error.copyURL(), dev / "Snapshots/s1");
    }
    EXPECT_EQ(out.str(), "Snapshot 's1' created for 'Dev' at " + (dev / "Snapshots/s1").string() +
                             ". (Coarse-grained copy of bundle files.)\n");
    EXPECT_EQ(m_controller.snapshotListNames(dev), std::vector<std::string>{"s1"});
}

TEST_F(Snapshots, ASnapshotOfASparseDiskStaysSparse) {
    // 1ULL << 30 is 1 GiB, 1,073,741,824 bytes of apparent size, with little of it allocated.
    const fs::path dev = makeMachineBundle(m_folder.path(), "Dev.PelkoVM", sampleConfig(), 1ULL << 30);
    run(dev, "create", "s");
    EXPECT_EQ(fs::file_size(dev / "Snapshots/s/disk.img"), 1ULL << 30);
    EXPECT_LE(allocatedBytes(dev / "Snapshots/s/disk.img"), allocatedBytes(dev / "disk.img"));
    // 16 MiB is one sixty-fourth of the apparent size. A copy that wrote the holes out as zeros
    // would allocate the full 1 GiB and fail here.
    EXPECT_LT(allocatedBytes(dev / "Snapshots/s/disk.img"), 16ULL << 20);

    changeEverything(dev);
    // A revert copies the disk in the other direction, and that copy has to keep the holes as
    // well.
    run(dev, "revert", "s");
    EXPECT_EQ(fs::file_size(dev / "disk.img"), 1ULL << 30);
    EXPECT_LT(allocatedBytes(dev / "disk.img"), 16ULL << 20);
}

TEST_F(Snapshots, RevertRestoresTheFilesAndDropsTheSavedState) {
    const fs::path dev = bundle();
    run(dev, "create", "clean");
    // Recorded after the creation, so it includes the snapshot. The comparison below therefore
    // also shows that a revert leaves the snapshot itself as it was.
    const auto snapshotTime = treeContents(dev);
    changeEverything(dev);

    EXPECT_EQ(run(dev, "revert", "clean"), "Reverted VM 'Dev' to snapshot 'clean'.\n");

    EXPECT_EQ(treeContents(dev), snapshotTime);  // no save file, no temporary folder
    const VMStoredConfig config = VMConfigStore(VMFileLayout(dev)).load();
    // Checked by field as well as by tree, so that a failure names the setting that was not
    // restored.
    EXPECT_EQ(config.cpus, sampleConfig().cpus);
    EXPECT_TRUE(config.portForwards.empty());
    EXPECT_FALSE(config.isSuspended);
}

TEST_F(Snapshots, RevertOfASuspendedSnapshotStoresItNotSuspended) {
    VMStoredConfig suspended = sampleConfig();
    // The snapshot will hold this flag but not the save file. Restored as it is, the record would
    // claim a saved state that does not exist, so the revert has to clear the flag.
    suspended.isSuspended = true;
    const fs::path dev = bundle(suspended);
    writeText(dev / "suspend.vzvmsave", "state");
    run(dev, "create", "while suspended");
    EXPECT_FALSE(fs::exists(dev / "Snapshots/while suspended/suspend.vzvmsave"));

    run(dev, "revert", "while suspended");
    EXPECT_FALSE(fs::exists(dev / "suspend.vzvmsave"));
    const VMStoredConfig config = VMConfigStore(VMFileLayout(dev)).load();
    EXPECT_FALSE(config.isSuspended);
    // The later time shows that the record was saved anew with the flag cleared, not merely copied
    // back from the snapshot.
    EXPECT_GT(config.modifiedAt, sampleConfig().modifiedAt);
}

TEST_F(Snapshots, ARevertRefusesASnapshotThatLacksAFileAndChangesNothing) {
    const fs::path dev = bundle();
    run(dev, "create", "whole");
    changeEverything(dev);
    // Takes each of the files away in turn, so no one of them can drop out of the completeness
    // check unnoticed.
    for (const char* file : snapshotFiles) {
        const fs::path partial = dev / "Snapshots/partial";
        // Without the recursive option fs::copy takes just the files directly inside the folder,
        // which is enough because a snapshot is flat.
        fs::copy(dev / "Snapshots/whole", partial);
        fs::remove(partial / file);
        // Recorded after the changes: a refused revert must keep the changed state, down to the
        // saved state and the suspended flag.
        const auto before = treeContents(dev);
        EXPECT_EQ(failure(dev, "revert", "partial"), "Snapshot 'partial' of 'Dev' is incomplete (it has no " +
                                                         std::string(file) +
                                                         "), so the VM cannot be reverted to it.");
        EXPECT_EQ(treeContents(dev), before) << file;
        fs::remove_all(partial);
    }
}

// Where a file is expected, a FIFO would block a reader for ever and a link would be copied as a
// link or followed out of the bundle: each fails at once and nothing is listed or changed.
TEST_F(Snapshots, SpecialFilesWhereFilesAreExpectedFailAtOnce) {
    // A table of what stands in the disk's place and on which side. The makers are plain function
    // pointers, so the lambdas can capture nothing, and they return void because ASSERT_EQ needs
    // that.
    struct Case {
        const char* what;
        bool inSnapshot;  // else in the bundle, for a creation
        void (*make)(const fs::path& file);
    } cases[] = {
        {"FIFO disk in the bundle", false,
         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"looping link in the bundle", false, [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
        {"FIFO disk in the snapshot", true,
         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"looping link in the snapshot", true,
         [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
        {"link to a disk elsewhere", true,
         [](const fs::path& f) {
             // Three steps up from Snapshots/s/disk.img lead to the bundle, so this link points at
             // the bundle's own disk. The target is a good regular file, and the revert must still
             // refuse the link.
             fs::create_symlink(f.parent_path().parent_path().parent_path() / "disk.img", f);
         }},
    };
    for (const auto& c : cases) {
        BundleFolder folder;
        const VMController controller(folder.path());
        const fs::path dev = makeMachineBundle(folder.path(), "Dev.PelkoVM", sampleConfig());
        std::ostringstream out;
        // Made while all files are still regular, so the creation cases also have one listed
        // snapshot that must survive.
        controller.snapshot(dev, "create", "s", out);
        // Has to run before the disk is replaced, since it writes into disk.img.
        changeEverything(dev);
        const fs::path special = (c.inSnapshot ? dev / "Snapshots/s" : dev) / "disk.img";
        fs::remove(special);
        c.make(special);
        const auto before = treeContents(dev);

        EXPECT_THROW(
            controller.snapshot(dev, c.inSnapshot ? "revert" : "create", c.inSnapshot ? "s" : "t", out),
            FileSystemError)
            << c.what;
        EXPECT_EQ(treeContents(dev), before) << c.what;
        EXPECT_EQ(controller.snapshotListNames(dev), std::vector<std::string>{"s"}) << c.what;
    }
}

TEST_F(Snapshots, ARevertThatFailsPartWayPutsTheBundleBack) {
    struct Case {
        const char* what;
        void (*breakSnapshot)(const fs::path& snapshot);
        // Tells the two stages apart: an error from copying a file, or one from decoding a record
        // that was already put in place.
        bool fileSystemError;  // else the record's decoding error
    } cases[] = {
        // A FIFO cannot be copied: the third file fails after two were replaced.
        {"copy fails",
         [](const fs::path& s) {
             fs::remove(s / "HardwareModel.bin");
             ASSERT_EQ(::mkfifo((s / "HardwareModel.bin").c_str(), 0600), 0);
         },
         true},
        // Every file replaced and the save file set aside, then the record cannot be read.
        {"record fails", [](const fs::path& s) { writeText(s / "config.json", "{ not json"); }, false},
    };
    for (const auto& c : cases) {
        BundleFolder folder;
        const VMController controller(folder.path());
        const fs::path dev = makeMachineBundle(folder.path(), "Dev.PelkoVM", sampleConfig());
        std::ostringstream out;
        controller.snapshot(dev, "create", "s", out);
        c.breakSnapshot(dev / "Snapshots/s");
        changeEverything(dev);
        fs::remove(dev / "MachineIdentifier.bin");  // a file the snapshot adds back
        // The snapshots are moved out while the tree is recorded, so the picture covers the
        // bundle's own files. They must be back before the revert, which reads them.
        fs::rename(dev / "Snapshots", folder.path() / "Snapshots aside");
        const auto before = treeContents(dev);
        fs::rename(folder.path() / "Snapshots aside", dev / "Snapshots");

        // The type of the exception shows which stage failed. An exception of neither type escapes
        // and fails the test.
        try {
            controller.snapshot(dev, "revert", "s", out);
            ADD_FAILURE() << c.what << ": reverted";
        } catch (const FileSystemError&) {
            EXPECT_TRUE(c.fileSystemError) << c.what;
        } catch (const JSONCodingError&) {
            EXPECT_FALSE(c.fileSystemError) << c.what;
        }

        // The first picture was taken without the snapshots, so they have to be out of the way
        // again for the two to compare.
        fs::rename(dev / "Snapshots", folder.path() / "Snapshots aside");
        EXPECT_EQ(treeContents(dev), before) << c.what;  // no temporary folder either
    }
}

TEST_F(Snapshots, DeleteRemovesTheSnapshotEvenWhileTheVMRuns) {
    const fs::path dev = bundle();
    run(dev, "create", "old");
    // This test's own process is the owner, so the lock counts as held by a living one. A deletion
    // touches none of the files a running VM uses and must go ahead.
    writeVMLockOwner(VMLockOwner::cli(getpid()), dev / "quenby.pid");
    EXPECT_EQ(run(dev, "delete", "old"), "Deleted snapshot 'old' from 'Dev'.\n");
    EXPECT_FALSE(fs::exists(dev / "Snapshots/old"));
    EXPECT_TRUE(fs::exists(dev / "config.json"));
}

TEST_F(Snapshots, RefusalsLeaveTheBundleAsItWas) {
    const fs::path dev = bundle();
    run(dev, "create", "exists");
    // A bundle without a "Snapshots" folder, which only a creation that goes ahead makes.
    const fs::path bare = makeMachineBundle(m_folder.path(), "Bare.PelkoVM", sampleConfig());
    // Makes the later comparison show whether a refused creation had already made the folder.
    fs::remove(bare / "Snapshots");
    struct Case {
        std::string_view subcommand;
        // A std::string, not a C string, because one name contains a NUL. Built with length 4 it
        // is two dots, NUL and 'x'; without the length it would end at the NUL and become '..',
        // which has a different message.
        std::string name;
        // Empty means no lock file. Where there is one, its owner is this test's own process and
        // so is alive.
        std::optional<VMLockOwner> lock;
        std::string message;
        bool inBare = false;
    } cases[] = {
        {"create", "", {}, "Snapshot name must not be empty."},
        {"revert", "a/b", {}, "Snapshot name cannot contain path separators."},
        {"delete", "..", {}, "Snapshot name cannot be '..'."},
        {"delete", ".", {}, "Snapshot name cannot be '.'."},
        {"revert", "..", {}, "Snapshot name cannot be '..'."},
        {"create", ".", {}, "Snapshot name cannot be '.'."},
        {"delete", std::string("..\0x", 4), {}, "Snapshot name cannot contain a NUL character."},
        {"delete", "../..", {}, "Snapshot name cannot contain path separators."},
        {"Create", "new", {}, "Unknown snapshot subcommand 'Create'. Use 'create', 'revert', or 'delete'."},
        {"list", "new", {}, "Unknown snapshot subcommand 'list'. Use 'create', 'revert', or 'delete'."},
        {"create", "exists", {}, "Snapshot 'exists' already exists for 'Dev'."},
        {"create", "new", VMLockOwner::embedded(getpid()),
         "Stop the VM before taking a snapshot to avoid inconsistent state."},
        {"create", "new", VMLockOwner::cli(getpid()),
         "Stop the VM before taking a snapshot to avoid inconsistent state.", true},
        {"revert", "exists", VMLockOwner::cli(getpid()), "Stop 'Dev' before reverting a snapshot."},
        // A missing snapshot is found before the lock is looked at.
        {"revert", "missing", VMLockOwner::cli(getpid()), "Snapshot 'missing' does not exist for 'Dev'."},
        {"delete", "missing", {}, "Snapshot 'missing' does not exist for 'Dev'."},
    };
    for (const auto& c : cases) {
        const fs::path vm = c.inBare ? bare : dev;
        // Clears the lock a former case left, so that each case meets just the lock it names.
        removeVMLock(vm / "quenby.pid");
        if (c.lock)
            writeVMLockOwner(*c.lock, vm / "quenby.pid");
        // Records the folder that holds both bundles, not just the one used. A name such as
        // '../..' could otherwise act outside its bundle without being noticed. The lock is
        // already written, so it must survive the refusal too.
        const auto before = treeContents(m_folder.path());
        EXPECT_EQ(failure(vm, c.subcommand, c.name), c.message) << c.subcommand << " " << c.name;
        EXPECT_EQ(treeContents(m_folder.path()), before) << c.subcommand << " " << c.name;
    }
}

TEST_F(Snapshots, AMissingBundleOrUnreadableRecordFailsBeforeAnySnapshotWork) {
    const fs::path missing = m_folder.path() / "Gone.PelkoVM";
    // The message gives the whole path, not the VM's name as the other refusals do.
    EXPECT_EQ(failure(missing, "create", "s"), "VM bundle '" + missing.string() + "' does not exist.");
    std::ostringstream out;
    EXPECT_THROW(m_controller.snapshotList(missing, out), VMError);
    EXPECT_THROW(m_controller.discardSuspend(missing, out), VMError);

    // "{}" is valid JSON but lacks what a record needs. The subcommand 'Create' is wrong as well,
    // so the decoding error shows that the record is read before the subcommand is judged.
    const fs::path broken = m_folder.makeBundleWithText("Broken.PelkoVM", "{}");
    EXPECT_THROW(m_controller.snapshot(broken, "Create", "s", out), JSONCodingError);
    // Without a record the failure is the file system's, not a decoding error, and still comes
    // before a "Snapshots" folder is made.
    fs::remove(broken / "config.json");
    EXPECT_THROW(m_controller.snapshot(broken, "create", "s", out), FileSystemError);
    EXPECT_FALSE(fs::exists(broken / "Snapshots"));
}

TEST_F(Snapshots, ListsFoldersInCodePointOrder) {
    const fs::path dev = bundle();
    std::ostringstream out;
    m_controller.snapshotList(dev, out);
    EXPECT_EQ(out.str(), "No snapshots.\n");
    // A missing folder must count as an empty list, the same as the empty folder before it, and
    // not as an error.
    fs::remove(dev / "Snapshots");
    EXPECT_EQ(m_controller.snapshotListNames(dev), std::vector<std::string>{});

    // Upper case sorts before lower case: 'Z' is 0x5A and 'a' is 0x61. The last name begins with
    // byte 0xC3 and so comes after all ASCII names; an order by language rules would differ.
    for (const char* name : {"alpha", "Zeta", "before update", "\xC3\xA9t\xC3\xA9"})
        fs::create_directories(dev / "Snapshots" / name);
    // Three entries that must not be listed: a hidden folder, a plain file and a link, even though
    // the link leads to a real snapshot folder.
    fs::create_directories(dev / "Snapshots/.hidden");
    writeText(dev / "Snapshots/file", "");
    fs::create_directory_symlink(dev / "Snapshots/alpha", dev / "Snapshots/link");

    EXPECT_EQ(m_controller.snapshotListNames(dev),
              (std::vector<std::string>{"Zeta", "alpha", "before update", "\xC3\xA9t\xC3\xA9"}));
    out.str("");
    m_controller.snapshotList(dev, out);
    EXPECT_EQ(out.str(), "Zeta\nalpha\nbefore update\n\xC3\xA9t\xC3\xA9\n");

    // A snapshot's name in someone else's bundle reaches the terminal escaped.
    fs::create_directories(dev / "Snapshots" / "z\x1b]0;owned\x07");
    out.str("");
    m_controller.snapshotList(dev, out);
    // ESC and BEL come out as the visible text \x1b and \x07, while the accented letters pass
    // unchanged. The new name sorts before the accented one because 'z' is 0x7A.
    EXPECT_EQ(out.str(), "Zeta\nalpha\nbefore update\nz\\x1b]0;owned\\x07\n\xC3\xA9t\xC3\xA9\n");
}

TEST_F(Snapshots, DiscardSuspendClearsTheFlagAndTheSaveFile) {
    enum class Save { none, file, folderNestedDeep, linkToAFolderOutside };
    const std::string discarded = "Discarded suspended state for 'Dev'. Use 'start' to boot fresh.\n";
    struct Case {
        bool suspended;
        Save save;
        std::string output;
    } cases[] = {
        {true, Save::file, discarded},
        {true, Save::none, discarded},
        {false, Save::file, "VM 'Dev' is not suspended.\n"},
        // A bundle from someone else, its saved state a folder about as deep as a path goes, or a
        // link: removed as it stands, with the 1,024 descriptors an ordinary user may hold.
        {true, Save::folderNestedDeep, discarded},
        {true, Save::linkToAFolderOutside, discarded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.save));
        BundleFolder folder;
        VMStoredConfig config = sampleConfig();
        config.isSuspended = c.suspended;
        const fs::path dev = folder.makeBundle("Dev.PelkoVM", config);
        const fs::path save = dev / "suspend.vzvmsave";
        const fs::path outside = folder.path() / "outside";
        // Stands beside the bundle as the target of the link case; its data must survive, so the
        // removal may not follow the link.
        fs::create_directory(outside);
        writeText(outside / "data", "someone's data");
        // No lock check: a running owner does not matter.
        writeVMLockOwner(VMLockOwner::cli(getpid()), dev / "quenby.pid");
        switch (c.save) {
            case Save::none:
                break;
            case Save::file:
                writeText(save, "state");
                break;
            case Save::folderNestedDeep:
                fs::create_directory(save);
                // 2,000 levels of "/d" add 4,000 bytes, close to the 4,096 Linux allows for a
                // path. A removal that kept one descriptor open per level would need about 2,000,
                // more than the 1,024 given below.
                ASSERT_TRUE(pelko::testing::makeFolderChain(save, 2000, "d"));
                break;
            case Save::linkToAFolderOutside:
                fs::create_directory_symlink(outside, save);
                break;
        }
        const auto before = treeContents(dev);

        // The callback reports through its returned text, empty when the output is as expected,
        // and the check is made outside it.
        const std::string findings = pelko::testing::runUnprivileged(
            folder.path(),
            [&]() -> std::string {
                std::ostringstream out;
                VMController(folder.path()).discardSuspendForName("Dev", out);
                return out.str() == c.output ? "" : "printed " + out.str();
            },
            1024);

        EXPECT_EQ(findings, "");
        EXPECT_EQ(readText(outside / "data"), "someone's data");
        // The flag alone decides. With a save file present but the flag off, nothing is removed or
        // rewritten.
        if (!c.suspended) {
            EXPECT_EQ(treeContents(dev), before);
            continue;
        }
        // symlink_status looks at the entry itself. A plain exists(save) follows a link and would
        // call a dangling one gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(save)));
        const VMStoredConfig after = VMConfigStore(VMFileLayout(dev)).load();
        EXPECT_FALSE(after.isSuspended);
        EXPECT_GT(after.modifiedAt, config.modifiedAt);
    }
}

// What a revert leaves when it is cut short, made by hand at each stage: the next reader of the
// record finishes it forward when the commit marker is there and backward when it is not, and a
// revert that another process is still running is left alone.
TEST_F(Snapshots, ARevertCutShortIsSettledByTheNextReaderOfTheRecord) {
    // The bundle ends as it was before the revert, as the snapshot has it, or just as the
    // interruption left it.
    enum class Expect { asBefore, asAfter, untouched };
    struct Case {
        const char* what;
        // Receives the bundle and the revert's work folder, and brings both to the state of one
        // interruption.
        void (*cutShort)(const fs::path& bundle, const fs::path& folder);
        Expect expect;
    } cases[] = {
        {"folder made, nothing staged", [](const fs::path&, const fs::path&) {}, Expect::asBefore},
        {"staged in part",
         [](const fs::path& b, const fs::path& f) {
             fs::create_directory(f / "staged");
             fs::copy_file(b / "Snapshots/s/config.json", f / "staged/config.json");
             writeText(f / "staged/disk.img", "half a disk");
         },
         Expect::asBefore},
        {"staged whole, not committed",
         [](const fs::path& b, const fs::path& f) { fs::copy(b / "Snapshots/s", f / "staged"); },
         Expect::asBefore},
        {"committed, nothing moved yet",
         [](const fs::path& b, const fs::path& f) {
             fs::copy(b / "Snapshots/s", f / "staged");
             // The marker is an empty file: its presence counts, not its content.
             writeText(f / "committed", "");
         },
         Expect::asAfter},
        {"committed, two files moved",
         [](const fs::path& b, const fs::path& f) {
             fs::copy(b / "Snapshots/s", f / "staged");
             writeText(f / "committed", "");
             // Files are moved, not copied, so they are gone from the staged folder. Finishing
             // forward has to take a missing staged file as already moved and not as an error.
             fs::rename(f / "staged/config.json", b / "config.json");
             fs::rename(f / "staged/disk.img", b / "disk.img");
         },
         Expect::asAfter},
        {"committed, every file moved, the saved state still there",
         [](const fs::path& b, const fs::path& f) {
             fs::copy(b / "Snapshots/s", f / "staged");
             writeText(f / "committed", "");
             for (const char* file : snapshotFiles)
                 fs::rename(f / "staged" / file, b / file);
         },
         Expect::asAfter},
        // An older revert set the originals aside under their own names and copied over them.
        {"originals set aside by an older revert",
         [](const fs::path& b, const fs::path& f) {
             for (const char* file : {"config.json", "disk.img"}) {
                 // Going backward here means more than deleting the work folder: it holds the true
                 // originals, which must replace the partial copies.
                 fs::rename(b / file, f / file);
                 writeText(b / file, "partial copy");
             }
         },
         Expect::asBefore},
    };
    // The same states are tried twice, since what must be settled when abandoned must be left
    // untouched while its revert still runs.
    for (const bool heldByALiveRevert : {false, true}) {
        for (const auto& c : cases) {
            BundleFolder folder;
            VMStoredConfig atSnapshot = sampleConfig();
            const fs::path dev = makeMachineBundle(folder.path(), "Dev.PelkoVM", atSnapshot);
            std::ostringstream out;
            VMController(folder.path()).snapshot(dev, "create", "s", out);
            fs::rename(dev / "Snapshots", folder.path() / "Snapshots aside");
            // Two pictures are taken, both without the snapshots: first the state a finished
            // revert must give, then, after the changes, the state an undone one must give.
            const auto after = treeContents(dev);
            fs::rename(folder.path() / "Snapshots aside", dev / "Snapshots");
            changeEverything(dev);
            fs::rename(dev / "Snapshots", folder.path() / "Snapshots aside");
            const auto before = treeContents(dev);
            fs::rename(folder.path() / "Snapshots aside", dev / "Snapshots");

            const fs::path work = dev / ".revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";
            fs::create_directory(work);
            c.cutShort(dev, work);
            std::optional<pelko::platform::UniqueFd> liveRevert;
            if (heldByALiveRevert) {
                liveRevert.emplace(::open(work.c_str(), O_RDONLY | O_DIRECTORY));
                // A flock belongs to one opening of the folder, so it also conflicts with a second
                // opening in the same process. That lets this test stand for another process that
                // is still reverting.
                ASSERT_EQ(::flock(liveRevert->get(), LOCK_EX), 0);
            }
            const auto cutShort = treeContents(dev);

            try {
                // Loading the record is what settles the revert; the loaded value itself is not
                // needed. With a live revert the record may still be the text "partial copy",
                // which cannot be decoded.
                VMConfigStore(VMFileLayout(dev)).load();
            } catch (const std::exception& error) {
                // Only a record that a running revert is still replacing may fail to load.
                EXPECT_TRUE(heldByALiveRevert) << c.what << ": " << error.what();
            }

            fs::rename(dev / "Snapshots", folder.path() / "Snapshots aside");
            const std::string what = std::string(c.what) + (heldByALiveRevert ? ", still running" : "");
            if (heldByALiveRevert) {
                // The picture of the interrupted state was taken with the snapshots in place, so
                // they go back before this comparison.
                fs::rename(folder.path() / "Snapshots aside", dev / "Snapshots");
                EXPECT_EQ(treeContents(dev), cutShort) << what;
                continue;
            }
            // Neither picture contains the work folder, so equality also shows that it was
            // removed.
            EXPECT_EQ(treeContents(dev), c.expect == Expect::asAfter ? after : before) << what;
        }
    }
}

TEST_F(Snapshots, LeftoversOfACreationAreHiddenAndGoWithTheNextSnapshotOperation) {
    const fs::path dev = bundle();
    run(dev, "create", "kept");
    const fs::path leftover = dev / "Snapshots/.snapshot-temp-6A0C1F9E-8B3B-4C55-A4D2-0E5C7A7F2B10";
    const fs::path live = dev / "Snapshots/.snapshot-temp-1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0";
    fs::copy(dev / "Snapshots/kept", leftover);
    // Differs from the leftover in its lock: the held flock marks a creation that is still
    // running.
    fs::create_directory(live);
    pelko::platform::UniqueFd liveLock(::open(live.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(liveLock.get(), LOCK_EX), 0);
    // A name of a person's own that merely begins like one stays.
    fs::create_directory(dev / "Snapshots/.snapshot-temp-mine");

    EXPECT_EQ(m_controller.snapshotListNames(dev), std::vector<std::string>{"kept"});
    EXPECT_EQ(failure(dev, "revert", ".snapshot-temp-6A0C1F9E-8B3B-4C55-A4D2-0E5C7A7F2B10"),
              "Snapshot name cannot begin with '.snapshot-temp-'.");
    // An operation on another snapshot does the clearing. It removes the unlocked leftover and
    // passes over the locked folder.
    run(dev, "delete", "kept");

    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(dev / "Snapshots/.snapshot-temp-mine"));
}

// A disk that fills part-way through the copy: the creation and the revert fail with the file
// system's error, nothing is listed or half-replaced, no temporary folder stays, and both work
// once there is room.
TEST(SnapshotsOnAFullDisk, FailWholeAndWorkOnceThereIsRoom) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(32 << 20));
    // Mounting can be impossible where the test runs; that is a reason to skip, not to fail.
    if (!volume.isMounted())
        GTEST_SKIP() << "no small volume: " << volume.reason();
    const VMController controller(volume.root());
    const fs::path dev = makeMachineBundle(volume.root(), "Dev.PelkoVM", sampleConfig(), 8ULL << 20);
    {
        // As in changeEverything, in together with out keeps the image's 8 MiB size, where out
        // alone would cut it to nothing.
        std::ofstream disk(dev / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
        disk << std::string(3 << 20, 'd');  // 3 MiB of data in the sparse disk
    }
    std::ostringstream out;
    controller.snapshot(dev, "create", "s", out);
    const auto withSnapshot = treeContents(dev);

    // Leaves a file named "filler" on the volume, whose removal further down gives the room back.
    pelko::testing::fillVolume(volume.root(), 1 << 20);
    EXPECT_THROW(controller.snapshot(dev, "create", "t", out), FileSystemError);
    EXPECT_EQ(treeContents(dev), withSnapshot);
    EXPECT_EQ(controller.snapshotListNames(dev), std::vector<std::string>{"s"});

    {
        std::fstream disk(dev / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites the first five bytes, where the disk already has data, so it needs no new
        // space on the full volume.
        disk << "newer";
    }
    const auto newer = treeContents(dev);
    // A revert copies the snapshot before it replaces anything, so it needs room too and must fail
    // with the newer disk intact.
    EXPECT_THROW(controller.snapshot(dev, "revert", "s", out), FileSystemError);
    EXPECT_EQ(treeContents(dev), newer);

    fs::remove(volume.root() / "filler");
    // Uses the name that failed before, which shows that the failed creation left nothing to block
    // it.
    controller.snapshot(dev, "create", "t", out);
    controller.snapshot(dev, "revert", "s", out);
    EXPECT_EQ(readText(dev / "disk.img"), readText(dev / "Snapshots/s/disk.img"));
    EXPECT_EQ(controller.snapshotListNames(dev), (std::vector<std::string>{"s", "t"}));
}
