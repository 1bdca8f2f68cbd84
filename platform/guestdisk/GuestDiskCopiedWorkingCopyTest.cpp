// A working copy carrying the mark of the disk's current state holds the guest's newest state
// wherever it stands: copied with the whole bundle by `cp -a` (a backup, a move to another file
// system) or put in its own place by a copy of itself, it is kept and the disk takes what it lacks,
// and the note follows it. Any other working copy a start brings to the disk's state, but for a
// revert's, loses nothing: when it holds what the disk does not, it is set aside whole and said.
#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/SystemCallKill.h"
#include "platform/testing/TestVolume.h"
#include "platform/testing/TreeContents.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::treeContents;
using pelko::testing::writeFile;
using Tree = std::map<std::string, std::string>;

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

class GuestDiskCopiedWorkingCopyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    // A bundle at `top`, whose guest stored a few files: the disk holds all its working copy.
    void makeBundle(const fs::path& top) {
        m_top = top;
        fs::remove_all(bundle());
        fs::remove_all(copy());
        fs::create_directories(bundle());
        std::ofstream(disk(), std::ios::binary) << "payload";
        fs::resize_file(disk(), 16 << 20);
        GuestDiskStore(disk()).checkOut(root());
        writeFile(root() / "Users/u/kept.txt", "kept");
        writeFile(root() / "Users/u/edited.txt", "the guest's text");
        GuestDiskStore(disk()).commit(root());
    }
    void makeBundle() { makeBundle(fs::path(m_folder.path().toStdString())); }

    // The guest wrote two files and was killed before its write-back.
    void writeAndCrash() const {
        writeFile(root() / "Users/u/first.txt", "written, then killed before its write-back");
        writeFile(root() / "Users/u/second.txt", "this one too");
    }

    fs::path bundle() const { return m_top / "bundle"; }
    fs::path copy() const { return m_top / "copy"; }
    fs::path disk(const fs::path& in) const { return in / "disk.img"; }
    fs::path disk() const { return disk(bundle()); }
    fs::path root(const fs::path& in) const { return GuestDiskStore::workingFolder(disk(in)); }
    fs::path root() const { return root(bundle()); }

    // What the disk alone holds, checked out into a folder of its own.
    Tree stored(const fs::path& in) {
        const fs::path peek = m_top / ("peek-" + std::to_string(m_peeks++));
        GuestDiskStore(disk(in)).restore(peek);
        auto found = treeContents(peek);
        fs::remove_all(peek);
        return found;
    }

    // The working copies set aside in the bundle.
    static std::vector<fs::path> setAside(const fs::path& in) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(in))
            if (entry.path().filename().string().starts_with(".disk.img.files.set-aside-"))
                found.push_back(entry.path());
        return found;
    }

    // As the guest starts: the working copy made when missing, and what the disk lacks of a kept
    // one stored.
    static GuestDiskStore::WorkingCopy start(const fs::path& disk) {
        fs::create_directories(GuestDiskStore::workingFolder(disk));
        auto folder = OpenFolder::open(GuestDiskStore::workingFolder(disk));
        if (!folder)
            throw std::runtime_error("no working copy");
        GuestDiskStore store(disk);
        const auto copy = store.checkOutBeside(*folder, {}, {});
        if (copy == GuestDiskStore::WorkingCopy::kept)
            store.commit(*folder, {""});
        return copy;
    }

    // Whether the note beside the disk names the working copy as it stands at the disk's state.
    bool notesWorkingCopy(const fs::path& in) const {
        const auto note = readGuestDiskSynced(disk(in));
        const auto folder = OpenFolder::open(root(in));
        const auto identity = folder ? guestDiskWorkingCopyIdentity(*folder) : std::nullopt;
        const GuestDiskStoreFile file(disk(in), O_RDONLY);
        const auto current = file.current();
        return note && identity && current && isNotedWorkingCopy(*note, *identity, current->first);
    }

    // Each file of `before` is in the bundle's working copy or in a working copy set aside.
    void expectKeptSomewhere(const fs::path& in, const Tree& before) const {
        // A start killed after it moved the working copy aside leaves none in its place.
        std::vector<Tree> places{fs::exists(root(in)) ? treeContents(root(in)) : Tree()};
        for (const fs::path& aside : setAside(in))
            places.push_back(treeContents(aside));
        for (const auto& [path, contents] : before) {
            bool found = false;
            for (const Tree& place : places)
                found = found || (place.count(path) && place.at(path) == contents);
            EXPECT_TRUE(found) << path;
        }
    }

    QTemporaryDir m_folder;
    fs::path m_top;
    int m_peeks = 0;
};

// Each way a working copy of the disk's current state gets somewhere else, with files the disk
// lacks: they are shown, stored and noted, and nothing is set aside.
TEST_F(GuestDiskCopiedWorkingCopyTest, AWorkingCopyOfTheDisksStateIsKeptWhereverItStands) {
    struct Row {
        const char* name;
        // What happened to the bundle; the bundle started after it.
        std::function<bool()> happen;
        bool copied;
    };
    const Row rows[] = {
        {"a kill, then the bundle copied with cp -a",
         [&] {
             writeAndCrash();
             return run("cp -a " + quoted(bundle()) + " " + quoted(copy()));
         },
         true},
        {"the working copy replaced by a cp -a of itself",
         [&] {
             writeAndCrash();
             const fs::path aside = m_top / "aside";
             return run("cp -a " + quoted(root()) + " " + quoted(aside) + " && rm -rf " + quoted(root()) +
                        " && mv " + quoted(aside) + " " + quoted(root()));
         },
         false},
        {"a host file put in a cleanly stopped bundle, then the bundle copied with cp -a",
         [&] {
             writeFile(root() / "Users/u/from the host.txt", "put there while the machine was stopped");
             return run("cp -a " + quoted(bundle()) + " " + quoted(copy()));
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle();
        ASSERT_TRUE(row.happen());
        const fs::path started = row.copied ? copy() : bundle();
        const Tree shown = treeContents(root(started));
        EXPECT_EQ(start(disk(started)), GuestDiskStore::WorkingCopy::kept);
        EXPECT_EQ(treeContents(root(started)), shown) << "The working copy is the guest's.";
        EXPECT_EQ(stored(started), shown) << "The disk takes what it lacked.";
        EXPECT_TRUE(setAside(started).empty());
        EXPECT_TRUE(notesWorkingCopy(started)) << "The note follows the kept copy.";
        if (row.copied) {
            EXPECT_EQ(start(disk()), GuestDiskStore::WorkingCopy::kept) << "The bundle copied keeps its own.";
            EXPECT_EQ(stored(bundle()), shown);
        }
    }
}

// A working copy of another state than the disk's, brought to the disk's state for any reason but
// a revert: when it holds what the disk does not, it is set aside whole, named and said; when it
// holds nothing more, nothing is set aside.
TEST_F(GuestDiskCopiedWorkingCopyTest, AWorkingCopyOfAnotherStateIsSetAsideRatherThanCleared) {
    struct Row {
        const char* name;
        // What happened to the bundle before its start; the working copy then.
        std::function<bool()> happen;
        bool setAside;
    };
    const Row rows[] = {
        {"a backup of an earlier state put back after the guest stored more",
         [&] {
             const fs::path aside = m_top / "aside";
             if (!run("cp -a " + quoted(root()) + " " + quoted(aside)))
                 return false;
             fs::remove(root() / "Users/u/kept.txt");
             writeFile(root() / "Users/u/later.txt", "stored later");
             GuestDiskStore(disk()).commit(root());
             return run("rm -rf " + quoted(root()) + " && mv " + quoted(aside) + " " + quoted(root()));
         },
         true},
        {"an earlier disk put back after a kill",
         [&] {
             const fs::path earlier = m_top / "earlier.img";
             fs::copy_file(disk(), earlier);
             writeFile(root() / "Users/u/later.txt", "stored later");
             GuestDiskStore(disk()).commit(root());
             writeAndCrash();
             fs::rename(earlier, disk());
             return true;
         },
         true},
        {"a kill, then the bundle copied without extended attributes",
         [&] {
             writeAndCrash();
             return run("cp -r " + quoted(bundle()) + " " + quoted(copy()) + " && rm -rf " +
                        quoted(bundle()) + " && mv " + quoted(copy()) + " " + quoted(bundle()));
         },
         true},
        {"a cleanly stopped bundle copied without extended attributes",
         [&] {
             return run("cp -r " + quoted(bundle()) + " " + quoted(copy()) + " && rm -rf " +
                        quoted(bundle()) + " && mv " + quoted(copy()) + " " + quoted(bundle()));
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle();
        ASSERT_TRUE(row.happen());
        const Tree before = treeContents(root());
        pelko::testing::LogCapture log;
        EXPECT_EQ(start(disk()), GuestDiskStore::WorkingCopy::broughtToDisk);
        EXPECT_EQ(treeContents(root()), stored(bundle())) << "The working copy is the disk's.";
        const auto aside = setAside(bundle());
        if (!row.setAside) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(treeContents(root()), before);
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(treeContents(aside.front()), before) << "Nothing of it is deleted.";
        EXPECT_EQ(
            guestDiskSetAsideSentence(disk()),
            "The guest's working copy comes from another state than the disk's, and holds what the disk "
            "does not, so it is set aside as '" +
                aside.front().string() +
                "' and a new one is made from the disk image; what the disk did not hold stays there.");
        EXPECT_EQ(log.count(QString::fromStdString("The guest's working copy is set aside as '" +
                                                   aside.front().string() + "'")),
                  1)
            << log.text();
    }
}

// A revert alone brings the working copy to the disk's state dropping what the disk lacks.
TEST_F(GuestDiskCopiedWorkingCopyTest, ARevertAloneDropsWhatTheDiskLacks) {
    makeBundle();
    writeAndCrash();
    ASSERT_EQ(GuestDiskStore::forgetWorkingCopy(disk()), 0);
    EXPECT_EQ(start(disk()), GuestDiskStore::WorkingCopy::broughtToDisk);
    EXPECT_EQ(treeContents(root()), stored(bundle()));
    EXPECT_FALSE(fs::exists(root() / "Users/u/first.txt"));
    EXPECT_TRUE(setAside(bundle()).empty());
}

// The start of a copy killed at each host call it makes (the note that follows the kept copy, its
// mark, the commit): the start after keeps the files and stores them.
TEST_F(GuestDiskCopiedWorkingCopyTest, AStartOfACopyKilledAtAnyHostCallLosesNothing) {
    bool ended = false;
    for (int kill = 1; !ended; ++kill) {
        ASSERT_LT(kill, 300) << "The start ends.";
        SCOPED_TRACE("killed at call " + std::to_string(kill));
        makeBundle();
        writeAndCrash();
        ASSERT_TRUE(run("cp -a " + quoted(bundle()) + " " + quoted(copy())));
        const Tree shown = treeContents(root(copy()));
        ended = testing::endsUnlessKilledAtCall(kill, [&](const GuestDiskFault& killAt) {
            GuestDiskStore(disk(copy()), {}, std::nullopt, killAt).checkOut(root(copy()));
        });
        EXPECT_EQ(start(disk(copy())), GuestDiskStore::WorkingCopy::kept);
        EXPECT_EQ(treeContents(root(copy())), shown);
        EXPECT_EQ(stored(copy()), shown);
        EXPECT_TRUE(setAside(copy()).empty());
    }
}

// The start that sets a working copy of another state aside, killed as it moves it, as it makes
// the new one, as it writes the record naming it and as it fills the new one: every file is in the
// working copy or in the folder set aside, and the start after brings the working copy to the disk.
TEST_F(GuestDiskCopiedWorkingCopyTest, ASetAsideKilledAtAnyStepLosesNothing) {
    struct KillPoint {
        const char* name;
        long call;
        unsigned argument;
        unsigned bits;
    };
    const KillPoint points[] = {
        {"as the working copy is moved aside", SYS_renameat2, 0, 0},
        {"as a folder is made", SYS_mkdirat, 0, 0},
        {"as a file is made", SYS_openat, 2, O_CREAT},
        {"not at all", -1, 0, 0},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        makeBundle();
        writeAndCrash();
        ASSERT_TRUE(run("cp -r " + quoted(bundle()) + " " + quoted(copy())));
        const Tree before = treeContents(root(copy()));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            GuestDiskStore store(disk(copy()));
            auto folder = OpenFolder::open(root(copy()));
            if (!folder)
                ::_exit(2);
            if (point.call >= 0)
                pelko::testing::killAtSystemCall(point.call, point.argument, point.bits);
            try {
                store.checkOut(*folder);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WIFSIGNALED(status), point.call >= 0) << status;
        expectKeptSomewhere(copy(), before);
        start(disk(copy()));
        expectKeptSomewhere(copy(), before);
        EXPECT_EQ(treeContents(root(copy())), stored(copy()));
        EXPECT_EQ(setAside(copy()).size(), 1u);
    }
}

// On a host file system too full for a new working copy: the start fails, the working copy stays
// set aside whole, and once there is room the start goes on.
TEST_F(GuestDiskCopiedWorkingCopyTest, ASetAsideOnAFullFileSystemLosesNothing) {
    const pelko::testing::TestVolume volume(pelko::testing::TestVolume::ext4(32 << 20));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    makeBundle(volume.root());
    writeFile(root() / "Users/u/big.bin", std::string(4 << 20, 'b'));
    GuestDiskStore(disk()).commit(root());
    writeAndCrash();
    // The working copy no longer carries the mark of the disk's state, and the host's room is taken.
    ASSERT_EQ(::removexattr(root().c_str(), "user.pelkovm.workingCopy"), 0);
    const Tree before = treeContents(root());
    const fs::path filler = volume.root() / "filler";
    run("dd if=/dev/zero of=" + quoted(filler) + " bs=1M 2>/dev/null");
    EXPECT_THROW(start(disk()), VirtError) << "The start made a working copy with no room for it.";
    expectKeptSomewhere(bundle(), before);
    fs::remove(filler);
    EXPECT_EQ(start(disk()), GuestDiskStore::WorkingCopy::broughtToDisk);
    EXPECT_EQ(treeContents(root()), stored(bundle()));
    ASSERT_EQ(setAside(bundle()).size(), 1u);
    EXPECT_EQ(treeContents(setAside(bundle()).front()), before);
}

}  // namespace
}  // namespace pelko::platform
