// A guest cut short while its watcher or its agent holds open a folder the guest shut keeps the
// folder's mode: the next start gives it back before the guest runs, and the disk never takes the
// widened one.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "peers/guest/GuestDiskWriter.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/ModesFromTheTop.h"
#include "platform/testing/SystemCallKill.h"
#include "platform/testing/TestVolume.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pelko::testing::modeOf;

namespace pelko::guest::testing {
namespace {

constexpr uid_t nobody = 65534;

// A disk of 64 MiB and its working copy "copy" beside it, in a folder of its own, for a guest run as
// someone whom modes bind (root opens a shut folder without widening it).
struct GuestScratch {
    QTemporaryDir scratch;
    fs::path top = scratch.path().toStdString();
    fs::path disk = top / "disk.img";
    fs::path root = top / "copy";
    fs::path home = root / "Users" / "user";

    GuestScratch() {
        std::ofstream(disk).close();
        fs::resize_file(disk, 64 << 20);
    }

    // Makes what `make` makes in the working copy as the guest and writes it back to the disk: ""
    // when that went well.
    std::string madeByTheGuest(const std::function<void()>& make) const {
        return pelko::testing::runUnprivileged(top, [&] {
            GuestDiskWriter writer(disk, root);
            make();
            writer.flush();
            return std::string();
        });
    }
};

// Killed (SIGKILL) at the moment its watcher has the shut folder open to watch it.
TEST(GuestDiskWriterCrashTest, AGuestKilledWhileWatchingAShutFolderStartsWithTheFolderShut) {
    const GuestScratch guest;
    ASSERT_TRUE(guest.scratch.isValid());
    const fs::path& top = guest.top;
    const fs::path& disk = guest.disk;
    const fs::path& root = guest.root;

    // The disk holds the shut folder as the guest left it.
    ASSERT_EQ(guest.madeByTheGuest([&] {
        fs::create_directory(root / "shut");
        fs::permissions(root / "shut", fs::perms::none);
    }),
              "");
    ASSERT_EQ(platform::GuestDiskStore(disk).currentIndex().at("shut").mode, 0u);

    // The start over the working copy it keeps watches the folder, which takes opening it.
    const std::string killed = pelko::testing::runUnprivileged(top, [&] {
        GuestDiskWriter writer(disk, root, {}, std::nullopt,
                               [&](int inotify, const std::string& path, std::uint32_t events) {
                                   if (path.ends_with("/shut") && modeOf(root / "shut") != 0)
                                       ::raise(SIGKILL);
                                   return ::inotify_add_watch(inotify, path.c_str(), events);
                               });
        return std::string("The watcher never opened the shut folder.");
    });
    ASSERT_EQ(killed, "The unprivileged run ended with status " + std::to_string(SIGKILL) + ".");
    ASSERT_NE(modeOf(root / "shut"), 0u) << "The guest was killed with the folder open.";

    const std::string started = pelko::testing::runUnprivileged(top, [&] {
        GuestDiskWriter writer(disk, root);
        // As the guest is ready.
        if (const mode_t mode = modeOf(root / "shut"); mode != 0)
            return "The start left the shut folder at mode " + std::to_string(mode) + ".";
        writer.start({});
        writer.flush();
        return std::string();
    });
    EXPECT_EQ(started, "");
    EXPECT_EQ(modeOf(root / "shut"), 0u);
    EXPECT_EQ(platform::GuestDiskStore(disk).currentIndex().at("shut").mode, 0u);
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(platform::guestDiskWidenedRecord(disk), ignored));
}

// Killed while the agent moves a folder and has a shut folder open for it: the moved folder itself
// (its ".." changes) or a folder on the way. The kill comes at the first mode the agent puts back
// (fchmod), after the rename.
TEST(GuestDiskWriterCrashTest, AGuestKilledWhileItsAgentMovesAFolderStartsWithTheShutFoldersShut) {
    struct Row {
        const char* name;
        // Folders made under the home, each with its mode, in order.
        std::vector<std::pair<std::string, mode_t>> folders;
        std::string from;
        std::string to;
        // The shut folder, under the home, where it stands after the move.
        std::string shut;
        mode_t mode;
    };
    const Row rows[] = {
        {"a shut folder moved into another",
         {{"Moved", 0755}, {"shut", 0}},
         "~/shut",
         "~/Moved/shut",
         "Moved/shut",
         0},
        {"a folder moved out of a shut one",
         {{"locked", 0755}, {"locked/a", 0755}, {"locked", 0500}},
         "~/locked/a",
         "~/a",
         "locked",
         0500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GuestScratch guest;
        ASSERT_TRUE(guest.scratch.isValid());
        const fs::path& top = guest.top;
        const fs::path& disk = guest.disk;
        const fs::path& root = guest.root;
        const fs::path& home = guest.home;
        const std::string shutInDisk = "Users/user/" + row.shut;

        // The disk holds the folders as the guest left them.
        ASSERT_EQ(guest.madeByTheGuest([&] {
            for (const auto& [folder, mode] : row.folders) {
                fs::create_directories(home / folder);
                ::chmod((home / folder).c_str(), mode);
            }
        }),
                  "");

        const std::string killed = pelko::testing::runUnprivileged(top, [&] {
            GuestDiskWriter writer(disk, root);
            AgentInProcess agent(root, {}, &writer.widenedNotes());
            pelko::testing::killAtSystemCall(SYS_fchmod);
            const auto answer = agent.post("/api/v1/fs/move", {{"from", row.from}, {"to", row.to}});
            return "The move ended with status " + std::to_string(answer.status) + ": " + answer.body;
        });
        ASSERT_TRUE(killed.starts_with("The unprivileged run ended with status")) << killed;
        ASSERT_NE(modeOf(home / row.shut), row.mode) << "The guest was killed with the folder open.";

        const std::string started = pelko::testing::runUnprivileged(top, [&] {
            GuestDiskWriter writer(disk, root);
            // As the guest is ready.
            if (const mode_t mode = modeOf(home / row.shut); mode != row.mode)
                return "The start left the shut folder at mode " + std::to_string(mode) + ".";
            writer.start({});
            writer.flush();
            return std::string();
        });
        EXPECT_EQ(started, "");
        EXPECT_EQ(modeOf(home / row.shut), row.mode);
        const auto index = platform::GuestDiskStore(disk).currentIndex();
        const auto held = index.find(shutInDisk);
        EXPECT_TRUE(held != index.end() && held->second.mode == row.mode)
            << "The disk lacks the folder's mode.";
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(platform::guestDiskWidenedRecord(disk), ignored));
    }
}

// What a delete or a move to a shared folder opens of a tree the guest shut, and where it is cut.
struct CutShortRow {
    const char* name;
    // Made under the home in this order, each given its mode once made: a file when its name ends
    // in ".txt", a folder otherwise.
    std::vector<std::pair<std::string, mode_t>> entries;
    // The request, to the agent of a guest sharing a folder of another volume as "Drop".
    std::string target;
    nlohmann::json body;
    // Where the agent is killed: a system call, and the bits one of its arguments has (none: 0).
    long call;
    unsigned argument;
    unsigned bits;
    // What is left under the home, with its mode.
    std::map<std::string, mode_t> left;
};

void PrintTo(const CutShortRow& row, std::ostream* out) {
    *out << row.name;
}

const CutShortRow cutShortRows[] = {
    // At the first folder it removes, once that folder's file is gone.
    {"ADeleteKilledAtItsFirstFolder",
     {{"tree", 0700},
      {"tree/shut", 0700},
      {"tree/shut/inner", 0700},
      {"tree/shut/inner/notes.txt", 0644},
      {"tree/shut/inner", 0555},
      {"tree/shut", 0},
      {"tree", 0500}},
     "/api/v1/fs/delete",
     {{"path", "~/tree"}},
     SYS_unlinkat,
     2,
     AT_REMOVEDIR,
     {{"tree", 0500}, {"tree/shut", 0}, {"tree/shut/inner", 0555}}},
    // As it gives the unreadable file, once opened to be copied, its mode back.
    {"AMoveToASharedFolderKilledAsItCopies",
     {{"tree", 0700},
      {"tree/shut", 0700},
      {"tree/shut/notes.txt", 0644},
      {"tree/shut/notes.txt", 0},
      {"tree/shut", 0100},
      {"tree", 0}},
     "/api/v1/fs/move",
     {{"from", "~/tree"}, {"to", "/Volumes/My Shared Files/Drop/tree"}},
     SYS_fchmod,
     0,
     0,
     {{"tree", 0}, {"tree/shut", 0100}, {"tree/shut/notes.txt", 0}}},
};

class GuestDiskWriterCutShortTest : public ::testing::TestWithParam<CutShortRow> {};

// Killed while the agent deletes a tree the guest shut, or moves it to a shared folder on another
// volume, with the tree's shut entries open: the next start gives each what is left its own mode
// before the guest runs, and the disk holds those modes.
TEST_P(GuestDiskWriterCutShortTest, AGuestKilledWhileItsAgentDeletesOrMovesAShutTreeStartsWithItShut) {
    const CutShortRow& row = GetParam();
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(16 << 20));
    if (!volume.isMounted()) {
        GTEST_SKIP() << volume.reason();
    }
    const fs::path drop = volume.root() / "Drop";
    ASSERT_TRUE(fs::create_directory(drop));
    ASSERT_EQ(::chown(drop.c_str(), nobody, nobody), 0);
    const GuestScratch guest;
    ASSERT_TRUE(guest.scratch.isValid());
    const fs::path& top = guest.top;
    const fs::path& disk = guest.disk;
    const fs::path& root = guest.root;
    const fs::path& home = guest.home;

    // The disk holds the tree as the guest left it.
    ASSERT_EQ(guest.madeByTheGuest([&] {
        for (const auto& [path, mode] : row.entries) {
            if (path.ends_with(".txt"))
                std::ofstream(home / path) << "notes";
            else
                fs::create_directories(home / path);
            ::chmod((home / path).c_str(), mode);
        }
    }),
              "");

    const std::string killed = pelko::testing::runUnprivileged(top, [&] {
        GuestDiskWriter writer(disk, root);
        AgentInProcess agent(root, {{"drop", drop}}, &writer.widenedNotes());
        if (row.bits != 0)
            pelko::testing::killAtSystemCall(row.call, row.argument, row.bits);
        else
            pelko::testing::killAtSystemCall(row.call);
        const auto answer = agent.post(row.target, row.body);
        return "The request ended with status " + std::to_string(answer.status) + ": " + answer.body;
    });
    ASSERT_TRUE(killed.starts_with("The unprivileged run ended with status")) << killed;
    ASSERT_NE(modeOf(home / "tree"), row.left.at("tree")) << "The guest was killed with the tree shut.";

    std::map<std::string, std::string> expected;
    std::set<std::string> paths;
    for (const auto& [path, mode] : row.left) {
        std::ostringstream text;
        text << std::oct << mode;
        expected[path] = text.str();
        paths.insert(path);
    }
    const std::string started = pelko::testing::runUnprivileged(top, [&] {
        {
            GuestDiskWriter writer(disk, root);
            writer.start({});
            writer.flush();
        }
        // Read as the owner, which opens the folders read: the guest has stopped by then.
        return pelko::testing::modesAmiss(pelko::testing::modesFromTheTop(home, paths), expected);
    });
    EXPECT_EQ(started, "");
    const auto index = platform::GuestDiskStore(disk).currentIndex();
    for (const auto& [path, mode] : row.left) {
        const auto held = index.find("Users/user/" + path);
        EXPECT_TRUE(held != index.end() && held->second.mode == mode)
            << "The disk lacks the mode of " << path;
    }
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(platform::guestDiskWidenedRecord(disk), ignored));
}

INSTANTIATE_TEST_SUITE_P(Requests, GuestDiskWriterCutShortTest, ::testing::ValuesIn(cutShortRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
