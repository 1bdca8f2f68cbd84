// The write-back keeps up: it commits what it has collected while changes keep coming, and past
// the host's limit on watches what the guest writes in a folder left unwatched still reaches the
// disk, as does everything at a flush.
#include "peers/guest/GuestDiskWriter.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/TreeContents.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/inotify.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

using Clock = std::chrono::steady_clock;

class GuestDiskWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.isValid());
        std::ofstream(m_disk).close();
        fs::resize_file(m_disk, 64 << 20);
    }

    // Whether the disk's current state holds the path; a state being written meanwhile is read
    // again later.
    bool diskHolds(const std::string& path) const {
        try {
            return platform::GuestDiskStore(m_disk).currentIndex().count(path) > 0;
        } catch (const platform::VirtError&) {
            return false;
        }
    }

    // Waits, as long as a loaded machine may need, until the disk holds the path.
    bool waitUntilStored(const std::string& path) const {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!diskHolds(path)) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // What the disk alone holds, checked out into a folder of its own.
    std::map<std::string, std::string> diskContents() const {
        const fs::path peek = m_top / "peek";
        fs::remove_all(peek);
        platform::GuestDiskStore(m_disk).restore(peek);
        return pelko::testing::treeContents(peek);
    }

    // Folders g0..g9, each holding h0..h9, each holding i0..i9, under `top`.
    static void makeTree(const fs::path& top) {
        for (int g = 0; g < 10; ++g)
            for (int h = 0; h < 10; ++h)
                for (int i = 0; i < 10; ++i)
                    fs::create_directories(top / ("g" + std::to_string(g)) / ("h" + std::to_string(h)) /
                                           ("i" + std::to_string(i)));
    }

    QTemporaryDir m_scratch;
    const fs::path m_top{m_scratch.path().toStdString()};
    const fs::path m_disk = m_top / "disk.img";
    const fs::path m_root = m_top / "copy";
};

// A tree of a thousand folders moved back and forth without a pause, each move of it a walk of its
// folders to watch them: a file written meanwhile is stored all the same, the write-back committing
// what it collected rather than waiting for the moves to end.
TEST_F(GuestDiskWriterTest, WritesBackWhileChangesKeepComing) {
    GuestDiskWriter writer(m_disk, m_root);
    writer.start({});
    makeTree(m_root / "tree");
    std::atomic<bool> moving = true;
    std::thread mover([&] {
        while (moving) {
            fs::rename(m_root / "tree", m_root / "aside");
            fs::rename(m_root / "aside", m_root / "tree");
        }
    });
    std::ofstream(m_root / "note.txt") << "the guest's words";
    const bool stored = waitUntilStored("note.txt");
    moving = false;
    mover.join();
    EXPECT_TRUE(stored);
    writer.flush();
    EXPECT_TRUE(diskHolds("tree/g9/h9/i9"));
}

// Over a working copy the start keeps (the guest wrote, then was killed before the write-back),
// the writer is ready without committing it, and what the disk lacks of it is written back first
// thing once the writer runs, with no change to tell of it.
TEST_F(GuestDiskWriterTest, WhatTheDiskLacksOfAKeptWorkingCopyIsWrittenBackFirst) {
    { GuestDiskWriter first(m_disk, m_root); }
    std::ofstream(m_root / "written.txt") << "before the kill";
    GuestDiskWriter writer(m_disk, m_root);
    EXPECT_FALSE(diskHolds("written.txt")) << "The start does not wait for the commit.";
    writer.start({});
    EXPECT_TRUE(waitUntilStored("written.txt"));
    EXPECT_TRUE(fs::exists(m_root / "written.txt"));
}

// What a guest leaves when cut short after a clean stop and a start (a hung system, which writes
// nothing more) is written back by the start after it.
TEST_F(GuestDiskWriterTest, WhatAHungGuestLeftAfterACleanStopIsWrittenBackByTheNextStart) {
    {
        GuestDiskWriter writer(m_disk, m_root);
        writer.start({});
        std::ofstream(m_root / "first.txt") << "written back at the stop";
        writer.flushAtStop({});
    }
    EXPECT_TRUE(diskHolds("first.txt"));
    {
        GuestDiskWriter writer(m_disk, m_root);
        writer.freeze();
        writer.start({});
        std::ofstream(m_root / "second.txt") << "left when the guest hung";
        writer.flushAtStop({});
    }
    EXPECT_FALSE(diskHolds("second.txt"));
    GuestDiskWriter writer(m_disk, m_root);
    writer.start({});
    EXPECT_TRUE(waitUntilStored("second.txt"));
}

// A stop that comes before the start's look at a kept working copy has been made waits for it,
// and says so first; a stop after that look, or after a start that brought the working copy to the
// disk (which looks at nothing after), or of a hung guest (which makes no look), says nothing.
TEST_F(GuestDiskWriterTest, AStopThatWaitsForTheStartsLookSaysSo) {
    struct Row {
        const char* name;
        // Whether the start keeps a working copy the disk lacks a file of.
        bool kept;
        std::function<void(GuestDiskWriter&)> beforeTheStop;
        bool said;
        // Whether the disk then holds the file.
        bool stored;
    };
    const auto nothing = [](GuestDiskWriter&) {};
    const Row rows[] = {
        {"right after a start that kept the working copy", true, nothing, true, true},
        {"after the start's look", true, [](GuestDiskWriter& writer) { writer.flush(); }, false, true},
        {"of a hung guest", true, [](GuestDiskWriter& writer) { writer.freeze(); }, false, false},
        {"right after a start that brought the working copy to the disk", false, nothing, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_root);
        fs::remove(m_disk);
        std::ofstream(m_disk).close();
        fs::resize_file(m_disk, 64 << 20);
        { GuestDiskWriter first(m_disk, m_root); }
        if (row.kept)
            std::ofstream(m_root / "written.txt") << "before the kill";
        else
            fs::remove_all(m_root);
        std::vector<std::string> said;
        {
            // Not started: the look is the stop's to make, whenever the machine runs it.
            GuestDiskWriter writer(m_disk, m_root);
            row.beforeTheStop(writer);
            writer.flushAtStop([&](const std::string& sentence) { said.push_back(sentence); });
        }
        EXPECT_EQ(said, row.said ? std::vector<std::string>{"The stop waits for the start's look at each of the "
                                                            "guest's files, which stores on the disk what it "
                                                            "lacks of them; over many files this takes a while."}
                                 : std::vector<std::string>{});
        EXPECT_EQ(diskHolds("written.txt"), row.stored);
    }
}

// What the host put into the working copy while the machine was stopped after a clean stop (a file
// added, one edited, one deleted) is the guest's: the next start is ready without a look at each
// entry, and its first write-back stores it all, so the disk alone holds what the guest is shown.
TEST_F(GuestDiskWriterTest, WhatTheHostPutIntoTheWorkingCopyAfterACleanStopReachesTheDisk) {
    {
        GuestDiskWriter writer(m_disk, m_root);
        writer.start({});
        std::ofstream(m_root / "edited.txt") << "the guest's text";
        std::ofstream(m_root / "deleted.txt") << "deleted on the host";
        writer.flushAtStop({});
    }
    std::ofstream(m_root / "added.txt") << "put there while the machine was stopped";
    std::ofstream(m_root / "edited.txt", std::ios::trunc) << "edited while the machine was stopped";
    fs::remove(m_root / "deleted.txt");
    GuestDiskWriter writer(m_disk, m_root);
    EXPECT_FALSE(diskHolds("added.txt")) << "The start does not wait for the look.";
    writer.start({});
    EXPECT_TRUE(waitUntilStored("added.txt"));
    EXPECT_EQ(diskContents(), pelko::testing::treeContents(m_root));
}

// The guest wrote crash.txt and was killed before its write-back; then the bundle's small files
// beside the disk were put back from a backup taken at the clean stop before. The next start
// spares nothing: crash.txt, which the guest still shows, reaches the disk.
TEST_F(GuestDiskWriterTest, RecordsPutBackFromABackupDoNotSpareTheLook) {
    {
        GuestDiskWriter writer(m_disk, m_root);
        writer.start({});
        std::ofstream(m_root / "first.txt") << "written back at the stop";
        writer.flushAtStop({});
    }
    std::map<fs::path, std::string> backup;
    for (const auto& entry : fs::directory_iterator(m_top))
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(".disk.img.")) {
            std::ifstream in(entry.path(), std::ios::binary);
            backup[entry.path()].assign(std::istreambuf_iterator<char>(in), {});
        }
    ASSERT_FALSE(backup.empty());
    {
        GuestDiskWriter writer(m_disk, m_root);
        writer.freeze();
        writer.start({});
        std::ofstream(m_root / "crash.txt") << "written, then killed before its write-back";
    }
    for (const auto& [file, bytes] : backup)
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    GuestDiskWriter writer(m_disk, m_root);
    writer.start({});
    EXPECT_TRUE(waitUntilStored("crash.txt"));
}

// A hung system writes nothing more to its disk, and its writer waits without spending a core on
// what stays pending: the changes it was told of, or what the disk lacks of a kept working copy.
TEST_F(GuestDiskWriterTest, AFrozenWriterWaitsIdleWithChangesPending) {
    { GuestDiskWriter first(m_disk, m_root); }
    std::ofstream(m_root / "written.txt") << "before the kill";
    GuestDiskWriter writer(m_disk, m_root);
    writer.freeze();
    writer.start({});
    std::ofstream(m_root / "later.txt") << "after the hang";
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const rusage& usage) {
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    // A writer that spins takes most of the second, even on a loaded machine; an idle one, next to
    // nothing.
    EXPECT_LT(seconds(after) - seconds(before), 0.1);
    EXPECT_FALSE(diskHolds("written.txt"));
    EXPECT_FALSE(diskHolds("later.txt"));
}

struct WatchLimitRow {
    const char* name;
    // Watches the kernel gives before it refuses every other (ENOSPC).
    int watches;
};

const WatchLimitRow watchLimitRows[] = {
    {"NoneAtAll", 0},
    {"TheRootAndSome", 40},
    {"AllButAFew", 1105},
};

class GuestDiskWriterWatchLimitTest : public GuestDiskWriterTest,
                                      public ::testing::WithParamInterface<WatchLimitRow> {};

// Past the watch limit, a file written deep in a folder that took no watch reaches the disk by the
// spaced walks of the idle writer, and one written in each folder by a flush.
TEST_P(GuestDiskWriterWatchLimitTest, WhatIsWrittenWhereNoWatchIsReachesTheDisk) {
    {
        GuestDiskWriter writer(m_disk, m_root);
        makeTree(m_root);
        writer.flush();
    }
    const int limit = GetParam().watches;
    int watches = 0;
    GuestDiskWriter writer(m_disk, m_root, {}, std::nullopt,
                           [&](int inotify, const std::string& path, std::uint32_t events) {
                               if (++watches > limit) {
                                   errno = ENOSPC;
                                   return -1;
                               }
                               return ::inotify_add_watch(inotify, path.c_str(), events);
                           });
    writer.start({});
    std::ofstream(m_root / "g9" / "h9" / "i9" / "deep.txt") << "the guest's words";
    EXPECT_TRUE(waitUntilStored("g9/h9/i9/deep.txt"));

    std::vector<std::string> written;
    for (int g = 0; g < 10; ++g)
        for (int h = 0; h < 10; ++h) {
            const std::string path = "g" + std::to_string(g) + "/h" + std::to_string(h) + "/late.txt";
            std::ofstream(m_root / path) << "the guest's words";
            written.push_back(path);
        }
    writer.flush();
    for (const std::string& path : written)
        EXPECT_TRUE(diskHolds(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Limits, GuestDiskWriterWatchLimitTest, ::testing::ValuesIn(watchLimitRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
