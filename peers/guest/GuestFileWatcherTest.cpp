// The watcher's word is whole or it says it is not: whatever fails to watch a folder (a folder
// moved while the walk is in it, the watch limit, no /proc, no descriptor left to go into a
// folder) leaves every file written afterwards either told as changed or the watcher not
// complete, so the write-back walks the whole tree. And a shut folder's mode is put back on that
// folder only, never through a link swapped into its place.
#include "peers/guest/GuestFileWatcher.h"

#include "platform/files/OpenFolder.h"
#include "platform/testing/DescriptorsRunOut.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

// The folder a watch path of the form /proc/self/fd/N/name names the entry of.
fs::path folderOf(const std::string& watchPath) {
    return fs::read_symlink(fs::path(watchPath).parent_path());
}

struct WatchFailureRow {
    const char* name;
    // Each folder dN holds s/t; a folder of this name is moved out while the walk is in it.
    bool moveWhileWalking;
    // The add-watch calls from this one (counted from 1) on fail with `error`, `failing` of them.
    int failFrom;
    int failing;
    int error;
    // The folders x and y of "pair" each hold z; the first of them the walk meets takes its watch
    // while the process has no descriptor left, so the walk cannot go into it.
    bool descriptorsRunOut = false;
};

const WatchFailureRow watchFailureRows[] = {
    {"FolderMovedWhileTheWalkIsInIt", true, 0, 0, 0},
    {"NoProcForTheRoot", false, 1, INT_MAX, ENOENT},
    {"NoProcForOneFolder", false, 4, 1, ENOENT},
    {"WatchLimitReached", false, 6, INT_MAX, ENOSPC},
    {"NoDescriptorLeftToGoIntoAFolder", false, 0, 0, 0, true},
};

class GuestFileWatcherFailureTest : public ::testing::TestWithParam<WatchFailureRow> {};

// Whether a change to the relative path is among those told.
bool told(const std::set<std::string>& changed, std::string path) {
    for (;;) {
        if (changed.count(path))
            return true;
        if (path.empty())
            return false;
        const auto slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
}

// Writes `name` into every folder of the tree; what neither the watcher told nor its being
// incomplete owns up to.
std::string writeEverywhere(const fs::path& root, const std::string& name, GuestFileWatcher& watcher) {
    std::vector<std::string> written;
    std::vector<fs::path> folders{root};
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory() && !entry.is_symlink())
            folders.push_back(entry.path());
    for (const fs::path& folder : folders) {
        std::ofstream(folder / name) << "the guest's words";
        written.push_back((folder / name).lexically_relative(root).string());
    }
    std::set<std::string> changed;
    watcher.collect(changed);
    if (!watcher.complete())
        return {};
    std::ostringstream missed;
    for (const std::string& path : written)
        if (!told(changed, path))
            missed << path << " ";
    return missed.str();
}

TEST_P(GuestFileWatcherFailureTest, EveryLaterWriteIsToldOrTheWatcherIsIncomplete) {
    const WatchFailureRow& row = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path root = fs::path(scratch.path().toStdString()) / "copy";
    for (int n = 0; n < 12; ++n)
        fs::create_directories(root / ("d" + std::to_string(n)) / "s" / "t");
    fs::create_directories(root / "pair" / "x" / "z");
    fs::create_directories(root / "pair" / "y" / "z");
    const auto folder = platform::OpenFolder::open(root);
    ASSERT_TRUE(folder);

    int calls = 0;
    bool moved = false;
    // Run out of at the first of pair's folders and given back at the next watch, its sibling's.
    pelko::testing::DescriptorsRunOut runOut;
    bool ranOut = false;
    GuestFileWatcher watcher(*folder, [&](int inotify, const std::string& path, std::uint32_t events) {
        ++calls;
        runOut.end();
        if (row.descriptorsRunOut && !ranOut && fs::path(path).parent_path() != "/proc/self/fd" &&
            folderOf(path).filename() == "pair")
            ranOut = runOut.start();
        if (row.failFrom > 0 && calls >= row.failFrom && calls - row.failFrom < row.failing) {
            errno = row.error;
            return -1;
        }
        if (row.moveWhileWalking && !moved && fs::path(path).filename() == "t") {
            // The walk is in s: coming back up, s's folder above is no longer the one it came from.
            moved = true;
            fs::rename(folderOf(path), root / "moved");
        }
        return ::inotify_add_watch(inotify, path.c_str(), events);
    });
    runOut.end();
    if (row.moveWhileWalking) {
        ASSERT_TRUE(moved);
    }
    if (row.descriptorsRunOut) {
        ASSERT_TRUE(ranOut);
    }

    EXPECT_EQ(writeEverywhere(root, "first.txt", watcher), "");
    // A walk made again watches what it missed: later writes are told as well.
    EXPECT_EQ(writeEverywhere(root, "second.txt", watcher), "");
    if (row.moveWhileWalking) {
        EXPECT_TRUE(watcher.complete());
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, GuestFileWatcherFailureTest, ::testing::ValuesIn(watchFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder made two levels below one the guest shuts (000) before the watcher meets it cannot be
// reached to be watched while the folder stays shut: the watcher owns up to it and watches it once
// the guest opens the folder again, so what is written there afterwards is told.
TEST(GuestFileWatcher, AFolderMadeBelowAShutOneIsWatchedOnceItOpens) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    const std::string findings = pelko::testing::runUnprivileged(top, [&]() -> std::string {
        const fs::path root = top / "copy";
        fs::create_directories(root / "a" / "b");
        const auto folder = platform::OpenFolder::open(root);
        if (!folder)
            return "The working copy cannot be opened.";
        GuestFileWatcher watcher(*folder);
        fs::create_directory(root / "a" / "b" / "c");
        ::chmod((root / "a").c_str(), 0);
        std::set<std::string> changed;
        watcher.collect(changed);
        const bool completeWhileShut = watcher.complete();
        ::chmod((root / "a").c_str(), 0700);
        watcher.collect(changed);
        changed.clear();
        std::ofstream(root / "a" / "b" / "c" / "later.txt") << "the guest's words";
        watcher.collect(changed);
        std::string found;
        if (completeWhileShut)
            found += "The watcher took itself for complete while a folder went unwatched. ";
        if (watcher.complete() && !told(changed, "a/b/c/later.txt"))
            found += "A file written below the folder once it opened was not told.";
        return found;
    });
    EXPECT_EQ(findings, "");
}

// A folder the guest shut (000) is opened to be watched while the walk is in the folder above it,
// and the guest shuts that one too just after the watch is set, before the walk goes in: the shut
// folder's mode is put back all the same, though its place can no longer be reached.
TEST(GuestFileWatcher, AShutFolderGetsItsModeBackWhenTheFolderAboveIsShutMeanwhile) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    const std::string findings = pelko::testing::runUnprivileged(top, [&]() -> std::string {
        const fs::path root = top / "copy";
        fs::create_directories(root / "Private" / "Deeper");
        ::chmod((root / "Private" / "Deeper").c_str(), 0);
        const auto folder = platform::OpenFolder::open(root);
        if (!folder)
            return "the working copy cannot be opened";
        bool shutAbove = false;
        GuestFileWatcher watcher(*folder, [&](int inotify, const std::string& path, std::uint32_t events) {
            const int wd = ::inotify_add_watch(inotify, path.c_str(), events);
            if (!shutAbove && wd >= 0 && fs::path(path).filename() == "Deeper") {
                shutAbove = true;
                ::chmod((root / "Private").c_str(), 0);
            }
            return wd;
        });
        std::ostringstream out;
        if (!shutAbove)
            out << "the shut folder was never watched; ";
        ::chmod((root / "Private").c_str(), 0700);
        struct stat status {};
        if (::lstat((root / "Private" / "Deeper").c_str(), &status) != 0 || (status.st_mode & 07777) != 0)
            out << "the shut folder has mode " << std::oct << (status.st_mode & 07777) << "; ";
        ::chmod((root / "Private" / "Deeper").c_str(), 0700);
        return out.str();
    });
    EXPECT_EQ(findings, "");
}

struct SwappedLinkRow {
    const char* name;
    // Whether the shut folder is there when the watcher starts, or made while it watches.
    bool beforeStart;
};

const SwappedLinkRow swappedLinkRows[] = {
    {"FolderThereAtStart", true},
    {"FolderMadeWhileWatched", false},
};

class GuestFileWatcherPutBackTest : public ::testing::TestWithParam<SwappedLinkRow> {};

// A folder the guest gave mode 277 is opened to be watched; while the walk is in it, it is moved
// aside and a link to a folder outside takes its place. The mode is put back on the folder moved,
// never on the folder outside.
TEST_P(GuestFileWatcherPutBackTest, AModeIsPutBackOnTheFolderWidenedNeverThroughALink) {
    const SwappedLinkRow& row = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    const std::string findings = pelko::testing::runUnprivileged(top, [&]() -> std::string {
        const fs::path root = top / "copy";
        const fs::path outside = top / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        ::chmod(outside.c_str(), 0755);
        const auto makeShut = [&] {
            fs::create_directories(root / "shut" / "inner");
            ::chmod((root / "shut").c_str(), 0277);
        };
        if (row.beforeStart)
            makeShut();
        const auto folder = platform::OpenFolder::open(root);
        if (!folder)
            return "the working copy cannot be opened";
        bool swapped = false;
        GuestFileWatcher watcher(*folder, [&](int inotify, const std::string& path, std::uint32_t events) {
            if (!swapped && fs::path(path).filename() == "inner") {
                swapped = true;
                fs::rename(root / "shut", root / "moved");
                fs::create_directory_symlink(outside, root / "shut");
            }
            return ::inotify_add_watch(inotify, path.c_str(), events);
        });
        if (!row.beforeStart) {
            makeShut();
            std::set<std::string> changed;
            watcher.collect(changed);
        }
        std::ostringstream out;
        if (!swapped)
            out << "the folder was never walked into; ";
        struct stat status {};
        if (::stat(outside.c_str(), &status) != 0 || (status.st_mode & 07777) != 0755)
            out << "the folder outside has mode " << std::oct << (status.st_mode & 07777) << "; ";
        if (::lstat((root / "moved").c_str(), &status) != 0 || (status.st_mode & 07777) != 0277)
            out << "the folder moved has mode " << std::oct << (status.st_mode & 07777) << "; ";
        ::chmod((root / "moved").c_str(), 0700);
        return out.str();
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Swaps, GuestFileWatcherPutBackTest, ::testing::ValuesIn(swappedLinkRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The folders of a tree of 4 x 4 x 4 under `top`, `top` itself first.
std::vector<fs::path> makeTree(const fs::path& top) {
    std::vector<fs::path> folders{top};
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 4; ++c) {
                const fs::path inner =
                    top / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
                fs::create_directories(inner);
                if (b == 0 && c == 0)
                    folders.push_back(inner.parent_path().parent_path());
                if (c == 0)
                    folders.push_back(inner.parent_path());
                folders.push_back(inner);
            }
    return folders;
}

struct ManyEventsRow {
    const char* name;
    // Moved back and forth, from and to, relative to the working copy, after the tree came in.
    const char* from;
    const char* to;
};

const ManyEventsRow manyEventsRows[] = {
    {"TheTreeItself", "tree", "aside"},
    {"OneOfItsFolders", "tree/a1", "tree/a2/b3/a1"},
    {"OutOfTheCopyAndBack", "tree/a3", "../a3"},
};

class GuestFileWatcherManyEventsTest : public ::testing::TestWithParam<ManyEventsRow> {};

// A tree moved in, then one of its folders moved back and forth fifty times before the watcher
// collects: each folder of the tree takes its watch once, and a write in any of them afterwards is
// told.
TEST_P(GuestFileWatcherManyEventsTest, AMovedTreeIsWalkedOncePerCollection) {
    const ManyEventsRow& row = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path root = fs::path(scratch.path().toStdString()) / "copy";
    fs::create_directories(root);
    const fs::path outside = fs::path(scratch.path().toStdString()) / "tree";
    const std::size_t folders = makeTree(outside).size();
    const auto folder = platform::OpenFolder::open(root);
    ASSERT_TRUE(folder);
    std::size_t watches = 0;
    GuestFileWatcher watcher(*folder, [&](int inotify, const std::string& path, std::uint32_t events) {
        const int wd = ::inotify_add_watch(inotify, path.c_str(), events);
        watches += wd >= 0;
        return wd;
    });
    ASSERT_EQ(watches, 1u);

    fs::rename(outside, root / "tree");
    for (int n = 0; n < 50; ++n) {
        fs::rename(root / row.from, root / row.to);
        fs::rename(root / row.to, root / row.from);
    }
    std::set<std::string> changed;
    EXPECT_FALSE(watcher.collect(changed));
    EXPECT_EQ(watches - 1, folders);
    EXPECT_TRUE(watcher.complete());
    EXPECT_EQ(writeEverywhere(root, "later.txt", watcher), "");
}

INSTANTIATE_TEST_SUITE_P(Moves, GuestFileWatcherManyEventsTest, ::testing::ValuesIn(manyEventsRows),
                         [](const auto& info) { return std::string(info.param.name); });

// More changes than one collection reads: each call reads a batch and says more wait, and every
// change is told by the time one says none do.
TEST(GuestFileWatcher, ACollectionReadsOneBatchAndSaysMoreWait) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path root = fs::path(scratch.path().toStdString()) / "copy";
    fs::create_directories(root);
    const auto folder = platform::OpenFolder::open(root);
    ASSERT_TRUE(folder);
    GuestFileWatcher watcher(*folder);
    // Each one event of 144 bytes: far more than a batch of a mebibyte, fewer events than the
    // kernel queues (16,384).
    std::set<std::string> written;
    for (int n = 0; n < 12000; ++n) {
        const std::string name = std::string(120, 'n') + std::to_string(n);
        ASSERT_EQ(::symlink("target", (root / name).c_str()), 0);
        written.insert(name);
    }
    std::set<std::string> changed;
    int batches = 1;
    while (watcher.collect(changed))
        ++batches;
    EXPECT_GT(batches, 1);
    EXPECT_EQ(changed, written);
}

// A start that sets a watch on every folder of a large tree tells a step for each, so a host waiting
// for the guest sees it move; once started, the watcher tells none.
TEST(GuestFileWatcher, SettingWatchesTellsAStepPerFolder) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path root = fs::path(scratch.path().toStdString()) / "copy";
    const std::size_t folders = makeTree(root).size();
    const auto folder = platform::OpenFolder::open(root);
    ASSERT_TRUE(folder);
    std::size_t steps = 0;
    GuestFileWatcher watcher(*folder, {}, [&] { ++steps; });
    EXPECT_EQ(steps, folders);
    fs::create_directories(root / "later" / "inner");
    std::set<std::string> changed;
    watcher.collect(changed);
    EXPECT_EQ(steps, folders);
}

// Past the host's limit on watches, the folders left without one are named, none under another,
// and every folder either tells what is written in it or lies at or under a folder named; a folder
// named that the guest removes is named no more. No watch is asked for under a folder refused one:
// past the limit, a start goes no deeper than the folders it names.
TEST(GuestFileWatcher, TheFoldersPastTheWatchLimitAreNamed) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path root = fs::path(scratch.path().toStdString()) / "copy";
    const std::vector<fs::path> folders = makeTree(root);
    const auto folder = platform::OpenFolder::open(root);
    ASSERT_TRUE(folder);
    // The root and 39 folders take a watch.
    std::size_t watches = 0;
    std::size_t refused = 0;
    GuestFileWatcher watcher(*folder, [&](int inotify, const std::string& path, std::uint32_t events) {
        if (++watches > 40) {
            ++refused;
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(inotify, path.c_str(), events);
    });
    const std::set<std::string> unwatched(watcher.unwatched().begin(), watcher.unwatched().end());
    ASSERT_FALSE(unwatched.empty());
    EXPECT_FALSE(watcher.complete());
    EXPECT_EQ(refused, unwatched.size()) << "watches asked for under folders already refused one";
    const auto underUnwatched = [&](const std::string& path) {
        for (const std::string& top : unwatched)
            if (path == top || path.starts_with(top + "/"))
                return true;
        return false;
    };
    for (const std::string& top : unwatched) {
        EXPECT_TRUE(fs::is_directory(root / top)) << top;
        const std::string above = fs::path(top).parent_path().string();
        EXPECT_FALSE(!above.empty() && underUnwatched(above)) << top << " lies under another";
    }
    std::set<std::string> written;
    for (const fs::path& inner : folders) {
        std::ofstream(inner / "note.txt") << "the guest's words";
        written.insert((inner / "note.txt").lexically_relative(root).string());
    }
    std::set<std::string> changed;
    watcher.collect(changed);
    for (const std::string& path : written)
        EXPECT_TRUE(changed.count(path) || underUnwatched(path)) << path << " went untold";

    const std::string removed = *unwatched.rbegin();
    fs::remove_all(root / removed);
    watcher.collect(changed);
    EXPECT_FALSE(watcher.unwatched().count(removed));
}

}  // namespace
}  // namespace pelko::guest::testing
