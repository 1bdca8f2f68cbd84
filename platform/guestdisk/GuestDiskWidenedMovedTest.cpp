// A shut folder or file held open by a commit or by the watcher, which a guest program then renames,
// moves or deletes before the guest is killed: the next start gives the very entry its mode back
// wherever it stands now, and a new entry made at the old path keeps its own.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskWidenedTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using pelko::testing::modeOf;
using pelko::testing::writeFile;

namespace pelko::platform::testing {
namespace {

enum class Holder { commitWalk, watcher };
enum class GuestStep { renamed, movedToAnotherFolder, replaced };

struct MovedRow {
    const char* name;
    Holder holder;
    // The shut entry, "Private" (a folder, which the watcher holds too) or "secret.bin".
    const char* entry;
    GuestStep step;
    // Replaced: the new entry's mode.
    mode_t newMode;
    // Where the guest's entry stands after its step, and the mode it is to have after the start.
    const char* after;
    mode_t mode;
};

constexpr mode_t shut = 0000;
// What a commit or the watcher opens a shut folder and a shut file to.
constexpr mode_t folderHeld = 0500;
constexpr mode_t fileHeld = 0400;

// A new entry made with the mode the deleted one was widened to, a file likely with its inode
// number too, keeps that mode as well.
const MovedRow movedRows[] = {
    {"CommitRenamed", Holder::commitWalk, "Private", GuestStep::renamed, 0, "Renamed", shut},
    {"CommitMoved", Holder::commitWalk, "Private", GuestStep::movedToAnotherFolder, 0, "Elsewhere/Private", shut},
    {"CommitReplaced", Holder::commitWalk, "Private", GuestStep::replaced, 0750, "Private", 0750},
    {"CommitReplacedReadOnly", Holder::commitWalk, "Private", GuestStep::replaced, folderHeld, "Private",
     folderHeld},
    {"CommitFileRenamed", Holder::commitWalk, "secret.bin", GuestStep::renamed, 0, "Renamed", shut},
    {"CommitFileReplacedReadOnly", Holder::commitWalk, "secret.bin", GuestStep::replaced, fileHeld,
     "secret.bin", fileHeld},
    {"WatcherRenamed", Holder::watcher, "Private", GuestStep::renamed, 0, "Renamed", shut},
    {"WatcherMoved", Holder::watcher, "Private", GuestStep::movedToAnotherFolder, 0, "Elsewhere/Private", shut},
    {"WatcherReplaced", Holder::watcher, "Private", GuestStep::replaced, 0750, "Private", 0750},
    {"WatcherReplacedReadOnly", Holder::watcher, "Private", GuestStep::replaced, folderHeld, "Private",
     folderHeld},
};

bool isFolder(const MovedRow& row) {
    return std::string(row.entry) == "Private";
}

// A commit of the guest's rewritten file, killed while it holds the entry open.
void killCommitHolding(const fs::path& disk, const fs::path& root, const MovedRow& row) {
    const fs::path entry = root / row.entry;
    ::chmod(entry.c_str(), isFolder(row) ? 0700 : 0600);
    writeFile(isFolder(row) ? entry / "big.bin" : entry, std::string(1 << 20, 'b'));
    ::chmod(entry.c_str(), shut);
    commitKilledWhileReading(disk, root);
}

// The watcher's way of holding a shut folder to watch it: noted through the disk's keeper, opened,
// and the guest killed (SIGKILL) while it is.
void killWatcherHolding(const fs::path& disk, const fs::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        GuestDiskStore store(disk);
        const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const WideningNotes notes = store.widenedNotes().asNotes();
        if (WidenedMode::widen(top, "Private", S_IRUSR | S_IXUSR, notes.noting("Private")))
            ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    ::waitpid(child, nullptr, 0);
}

// What a guest program does with the entry while it is held open.
void takeGuestStep(const fs::path& root, const MovedRow& row) {
    const fs::path entry = root / row.entry;
    const mode_t held = isFolder(row) ? folderHeld : fileHeld;
    switch (row.step) {
        case GuestStep::renamed:
            fs::rename(entry, root / "Renamed");
            break;
        case GuestStep::movedToAnotherFolder:
            // A folder moved to another takes a new "..", which its own mode must allow; the guest
            // program leaves the mode as it found it.
            ::chmod(entry.c_str(), 0700);
            fs::rename(entry, root / "Elsewhere" / row.entry);
            ::chmod((root / "Elsewhere" / row.entry).c_str(), held);
            break;
        case GuestStep::replaced:
            ::chmod(entry.c_str(), 0700);
            fs::remove_all(entry);
            if (isFolder(row))
                fs::create_directory(entry);
            else
                writeFile(entry, "new words");
            ::chmod(entry.c_str(), row.newMode);
            break;
    }
}

std::string findingsOf(const MovedRow& row) {
    const WidenedScratch scratch;
    if (!scratch.isValid())
        return "no scratch folder";
    return pelko::testing::runUnprivileged(scratch.top(), [&]() -> std::string {
        std::ostringstream out;
        scratch.makeDisk();
        const fs::path disk = scratch.disk();
        const fs::path root = scratch.root();
        const fs::path entry = root / row.entry;
        writeFile(isFolder(row) ? entry / "big.bin" : entry, std::string(1 << 20, 'a'));
        fs::create_directories(root / "Elsewhere");
        ::chmod(entry.c_str(), shut);
        GuestDiskStore(disk).commit(root);

        if (row.holder == Holder::commitWalk)
            killCommitHolding(disk, root, row);
        else
            killWatcherHolding(disk, root);
        if (modeOf(entry) != (isFolder(row) ? folderHeld : fileHeld))
            out << "the entry was not held open when the guest was killed; ";
        takeGuestStep(root, row);

        GuestDiskStore store(disk);
        store.checkOut(root);
        const fs::path after = root / row.after;
        if (modeOf(after) != row.mode)
            out << "'" << row.after << "' has mode " << std::oct << modeOf(after) << std::dec
                << " after the start; ";
        const auto index = store.currentIndex();
        const auto known = index.find(row.after);
        if (known == index.end())
            out << "the disk does not hold '" << row.after << "'; ";
        else if (known->second.mode != row.mode)
            out << "the disk holds '" << row.after << "' with mode " << std::oct << known->second.mode
                << std::dec << "; ";
        if (fs::exists(fs::symlink_status(guestDiskWidenedRecord(disk))))
            out << "the record stays; ";
        // Opened again for the temporary folder's removal.
        ::chmod(after.c_str(), 0700);
        return out.str();
    });
}

class GuestDiskWidenedMovedTest : public ::testing::TestWithParam<MovedRow> {};

TEST_P(GuestDiskWidenedMovedTest, TheNextStartGivesTheVeryEntryItsModeWhereverItStands) {
    EXPECT_EQ(findingsOf(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(GuestSteps, GuestDiskWidenedMovedTest, ::testing::ValuesIn(movedRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform::testing
